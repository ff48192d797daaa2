// The drive channel of a session: who dials it, how a new one replaces the old, how inbound drive
// messages reach the handler the drive layer installs (queued, in order, while there is none or while
// queued ones are delivered), readiness and loss reports, and the bounded redial.
#include <algorithm>
#include <cmath>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

// --- decisions under the session lock ---

PeerSessionCore::DriveLoss PeerSessionCore::decideDriveChannelLoss(
    const DriveChannel* lost, uint64_t nowNanos,
    const std::optional<platform::NetworkEndpoint>& originEndpoint) {
    return drive.lose(lost, nowNanos, sideChannelRedialTarget(CapabilityFlags::drive, originEndpoint));
}

bool PeerSessionCore::driveRedialStillWanted(uint64_t generation) const {
    return drive.redialStillWanted(generation, wantsSideChannel(CapabilityFlags::drive));
}

PeerSessionCore::DriveLinkReset PeerSessionCore::resetLinkDrive() {
    return drive.reset();
}

// --- the session ---

const std::shared_ptr<platform::DispatchQueue>& PeerSession::driveSendQueue() {
    std::call_once(driveSendQueueOnce_,
                   [this] { driveSendQueue_ = cfg_.queues->makeQueue("app.ferrovel.drive.send"); });
    return driveSendQueue_;
}

void PeerSession::dialDriveIfCapable(uint64_t peerCapabilities) {
    if (!CapabilityFlags::supports(peerCapabilities, CapabilityFlags::drive))
        return;
    auto origin = originDialEndpoint();
    auto endpoint = withLock([&](Core& core) -> std::optional<platform::NetworkEndpoint> {
        auto dial = core.sideChannelDialEndpoint(origin);
        if (!dial || core.drive.channel)
            return std::nullopt;
        core.drive.redialAttempt = 0;
        return dial;
    });
    if (endpoint)
        dialDriveChannel(*endpoint);
}

void PeerSession::dialDriveChannel(const platform::NetworkEndpoint& endpoint) {
    auto connection = makeSideChannelConnection(endpoint);
    auto channel = DriveChannel::make(connection, *cfg_.queues);
    uint64_t nowNanos = now();
    auto [sessionID, oldChannel, oldConnection] = withLock([&](Core& core) {
        auto replaced = std::tuple{core.sessionID, std::exchange(core.drive.channel, channel),
                                   std::exchange(core.drive.connection, connection)};
        core.drive.installedNanos = nowNanos;
        return replaced;
    });
    // Replies still awaited on the old channel are the drive layer's to time out.
    if (oldChannel)
        oldChannel->cancel();
    if (oldConnection)
        oldConnection->cancel();
    channel->sendPurpose(SessionPurpose::drive, sessionID);
    startDriveChannel(channel, false);
    reportDriveChannelReady();
}

void PeerSession::adoptDriveConnection(std::shared_ptr<platform::Connection> connection,
                                       std::shared_ptr<platform::DispatchQueue> queue) {
    connection->setStateUpdateHandler(nullptr);
    auto channel = DriveChannel::make(connection, std::move(queue));
    auto [oldChannel, oldConnection] = withLock([&](Core& core) {
        return std::pair{std::exchange(core.drive.channel, channel),
                         std::exchange(core.drive.connection, connection)};
    });
    if (oldChannel)
        oldChannel->cancel();
    if (oldConnection && oldConnection != connection)
        oldConnection->cancel();
    startDriveChannel(channel, true);
    reportDriveChannelReady();
}

void PeerSession::startDriveChannel(const std::shared_ptr<DriveChannel>& channel, bool adopted) {
    std::weak_ptr<PeerSession> weak = weak_from_this();
    std::weak_ptr<DriveChannel> weakChannel = channel;
    auto onRecord = [weak](const DriveMessage& message) {
        if (auto self = weak.lock())
            self->handleDriveRecord(message);
    };
    auto onClosed = [weak, weakChannel] {
        auto self = weak.lock();
        auto channel = weakChannel.lock();
        if (self && channel)
            self->onDriveChannelLost(channel);
    };
    if (adopted)
        channel->startAdopted(std::move(onRecord), std::move(onClosed));
    else
        channel->start(std::move(onRecord), std::move(onClosed));
}

void PeerSession::reportDriveChannelReady() {
    auto peerID = withLock([](Core& core) { return core.peerID; });
    if (auto bulk = ownerRole<BulkRole>())
        bulk->driveChannelReady(peerID);
}

void PeerSession::handleDriveRecord(const DriveMessage& message) {
    auto peerID = withLock([](Core& core) { return core.peerID; });
    std::shared_ptr<ClosureRef<DriveHandler>> direct;
    {
        std::lock_guard pending(pendingDriveRecordsLock_);
        if (!pendingDriveRecords_.draining && pendingDriveRecords_.records.empty()) {
            std::lock_guard handler(driveHandlerLock_);
            direct = driveHandler_;
        }
        // Delivered directly only when nothing waits and no delivery loop runs, so order holds.
        if (!direct && pendingDriveRecords_.records.size() < maxPendingDriveRecords)
            pendingDriveRecords_.records.push_back(message);
    }
    if (direct)
        direct->value(peerID, message);
}

bool PeerSession::installDriveHandler(std::optional<DriveHandler> handler) {
    std::shared_ptr<ClosureRef<DriveHandler>> previous;
    std::vector<DriveMessage> discarded;
    bool drain = false;
    {
        std::lock_guard pending(pendingDriveRecordsLock_);
        if (handler) {
            auto ref =
                std::make_shared<ClosureRef<DriveHandler>>(ClosureRef<DriveHandler>{std::move(*handler)});
            {
                std::lock_guard guard(driveHandlerLock_);
                previous = std::exchange(driveHandler_, std::move(ref));
            }
            if (!pendingDriveRecords_.draining && !pendingDriveRecords_.records.empty()) {
                pendingDriveRecords_.draining = true;
                drain = true;
            }
        } else {
            {
                std::lock_guard guard(driveHandlerLock_);
                previous = std::exchange(driveHandler_, nullptr);
            }
            discarded.swap(pendingDriveRecords_.records);
        }
    }
    // What the old handler captured is released here, outside both locks.
    return drain;
}

std::pair<std::vector<DriveMessage>, std::shared_ptr<PeerSession::ClosureRef<PeerSession::DriveHandler>>>
PeerSession::takePendingDriveRecords() {
    std::lock_guard pending(pendingDriveRecordsLock_);
    std::lock_guard guard(driveHandlerLock_);
    if (driveHandler_ && !pendingDriveRecords_.records.empty()) {
        std::vector<DriveMessage> records;
        records.swap(pendingDriveRecords_.records);
        return {std::move(records), driveHandler_};
    }
    // Cleared in the same section that finds the queue empty, so no record is left behind.
    pendingDriveRecords_.draining = false;
    return {{}, nullptr};
}

void PeerSession::setDriveHandler(std::optional<DriveHandler> handler) {
    if (!installDriveHandler(std::move(handler)))
        return;
    auto peerID = withLock([](Core& core) { return core.peerID; });
    for (;;) {
        auto [records, ref] = takePendingDriveRecords();
        if (!ref)
            return;
        for (const auto& record : records)
            ref->value(peerID, record);
    }
}

bool PeerSession::sendDriveMessage(const DriveMessage& message) {
    auto channel = withLock([](Core& core) { return core.drive.channel; });
    if (!channel)
        return false;
    channel->send(message);
    return true;
}

bool PeerSession::hasDriveChannel() {
    return withLock([](Core& core) { return core.drive.channel != nullptr; });
}

void PeerSession::onDriveChannelLost(const std::shared_ptr<DriveChannel>& channel) {
    uint64_t nowNanos = now();
    auto origin = originDialEndpoint();
    auto loss =
        withLock([&](Core& core) { return core.decideDriveChannelLoss(channel.get(), nowNanos, origin); });
    if (loss.stale) {
        log_.notice("stale drive onClosed ignored (channel replaced)");
        return;
    }
    auto peerID = withLock([](Core& core) { return core.peerID; });
    if (auto bulk = ownerRole<BulkRole>())
        bulk->driveChannelLost(peerID);
    log_.notice("drive channel lost — isolating from session");
    channel->cancel();
    if (loss.connection)
        loss.connection->cancel();
    if (!loss.redial) {
        log_.notice(
            "drive channel lost — not re-dialing (session inactive, peer lacks .drive, not the dialer, or "
            "retry "
            "budget exhausted)");
        return;
    }
    redialIfStillWanted(*loss.redial, driveSendQueue(), &Core::driveRedialStillWanted,
                        &PeerSession::dialDriveChannel);
}

void PeerSession::finishDriveLinkReset(PeerSessionCore::DriveLinkReset reset) {
    if (reset.channel)
        reset.channel->cancel();
    if (reset.connection)
        reset.connection->cancel();
}

}  // namespace ferrovel
