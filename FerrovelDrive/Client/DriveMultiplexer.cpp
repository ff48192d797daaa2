#include "FerrovelDrive/Client/DriveMultiplexer.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "FerrovelNet/Manager/ManagerDrive.h"

namespace ferrovel {

namespace {
constexpr uint64_t directionMask = 1ull << 63;
}

const char* driveMultiplexerErrorName(DriveMultiplexer::Error error) {
    switch (error) {
        case DriveMultiplexer::Error::tooManyInFlight:
            return "tooManyInFlight";
        case DriveMultiplexer::Error::timedOut:
            return "timedOut";
        case DriveMultiplexer::Error::offline:
            return "offline";
        case DriveMultiplexer::Error::channelClosed:
            return "channelClosed";
    }
    return "unknown";
}

std::shared_ptr<DriveMultiplexer> DriveMultiplexer::make(int64_t maxInFlight, uint64_t metadataDeadlineNanos,
                                                         uint64_t dataDeadlineNanos, uint64_t directionBit,
                                                         Clock now, Deliver deliver) {
    return std::shared_ptr<DriveMultiplexer>(new DriveMultiplexer(maxInFlight, metadataDeadlineNanos,
                                                                  dataDeadlineNanos, directionBit,
                                                                  std::move(now), std::move(deliver)));
}

DriveMultiplexer::DriveMultiplexer(int64_t maxInFlight, uint64_t metadataDeadlineNanos,
                                   uint64_t dataDeadlineNanos, uint64_t directionBit, Clock now,
                                   Deliver deliver)
    : maxInFlight_(maxInFlight),
      metadataDeadlineNanos_(metadataDeadlineNanos),
      dataDeadlineNanos_(dataDeadlineNanos),
      directionBit_(directionBit & directionMask),
      now_(std::move(now)),
      deliver_(std::move(deliver)) {}

DriveOperationID DriveMultiplexer::mintOperationID() {
    std::lock_guard lock(mutex_);
    return ManagerDrive::nextDriveID(state_.sequence, directionBit_);
}

size_t DriveMultiplexer::pendingCount() const {
    std::lock_guard lock(mutex_);
    return state_.pending.size();
}

void DriveMultiplexer::request(const DriveMessage& message, bool dataDeadline, Completion completion) {
    const std::optional<DriveOperationID> id = message.operationID();
    const uint64_t deadline = now_() + (dataDeadline ? dataDeadlineNanos_ : metadataDeadlineNanos_);
    std::optional<Error> refusal;
    {
        std::lock_guard lock(mutex_);
        if (state_.cancelled)
            refusal = Error::offline;
        else if (static_cast<int64_t>(state_.pending.size()) >= maxInFlight_)
            refusal = Error::tooManyInFlight;
        else if (!id)
            refusal = Error::channelClosed;
        else
            state_.pending.insert_or_assign(
                *id, Pending{dataDeadline, deadline, message.as<DriveOpenRequest>() != nullptr,
                             std::move(completion)});
    }
    if (refusal) {
        completion(*refusal);
        return;
    }
    // The entry is in place before the message leaves, so a reply that races this send finds it.
    if (deliver_(message))
        return;
    Completion failed;
    {
        std::lock_guard lock(mutex_);
        const auto found = state_.pending.find(*id);
        if (found != state_.pending.end()) {
            failed = std::move(found->second.completion);
            state_.pending.erase(found);
        }
    }
    room_.notify_all();
    if (failed)
        failed(Error::offline);
}

void DriveMultiplexer::handleInbound(const DriveMessage& message) {
    const std::optional<DriveOperationID> id = message.operationID();
    if (!id || (id->rawValue & directionMask) != directionBit_)
        return;  // a manifest, or a request of the peer's, which the serving side answers
    Completion completion;
    std::optional<DriveCloseRequest> closeAbandoned;
    {
        std::lock_guard lock(mutex_);
        const auto found = state_.pending.find(*id);
        if (found != state_.pending.end()) {
            completion = std::move(found->second.completion);
            state_.pending.erase(found);
        } else if (const auto* opened = message.as<DriveOpenResult>()) {
            const auto abandoned = std::find(state_.abandonedOpens.begin(), state_.abandonedOpens.end(), *id);
            if (abandoned != state_.abandonedOpens.end()) {
                state_.abandonedOpens.erase(abandoned);
                // The peer opened a handle nobody will use: close it, unregistered.
                closeAbandoned = DriveCloseRequest{ManagerDrive::nextDriveID(state_.sequence, directionBit_),
                                                   opened->shareID, opened->handleID, opened->generation};
            }
        }
    }
    if (completion) {
        room_.notify_all();
        completion(message);
    } else if (closeAbandoned)
        (void)deliver_(DriveMessage(*closeAbandoned));
}

void DriveMultiplexer::noteDataProgress(DriveOperationID id) {
    const uint64_t now = now_();
    std::lock_guard lock(mutex_);
    const auto found = state_.pending.find(id);
    if (found != state_.pending.end() && found->second.dataDeadline)
        found->second.deadlineNanos = now + dataDeadlineNanos_;
}

void DriveMultiplexer::cancelAll(Error reason) {
    std::map<DriveOperationID, Pending> taken;
    {
        std::lock_guard lock(mutex_);
        state_.cancelled = true;
        taken.swap(state_.pending);
        state_.abandonedOpens.clear();
    }
    room_.notify_all();
    for (auto& [id, pending] : taken)
        pending.completion(reason);
}

void DriveMultiplexer::reapDeadlines() {
    const uint64_t now = now_();
    std::vector<Completion> expired;
    {
        std::lock_guard lock(mutex_);
        for (auto it = state_.pending.begin(); it != state_.pending.end();) {
            if (it->second.deadlineNanos > now) {
                ++it;
                continue;
            }
            if (it->second.isOpen) {
                state_.abandonedOpens.push_back(it->first);
                if (state_.abandonedOpens.size() > abandonedOpenLimit)
                    state_.abandonedOpens.pop_front();
            }
            expired.push_back(std::move(it->second.completion));
            it = state_.pending.erase(it);
        }
    }
    if (!expired.empty())
        room_.notify_all();
    for (auto& completion : expired)
        completion(Error::timedOut);
}

bool DriveMultiplexer::waitForRoom() {
    if (maxInFlight_ <= 0)
        return false;
    std::unique_lock lock(mutex_);
    room_.wait(
        lock, [&] { return state_.cancelled || static_cast<int64_t>(state_.pending.size()) < maxInFlight_; });
    return true;
}

}  // namespace ferrovel
