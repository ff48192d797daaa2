// Keeping the daemon's enrolment in step with the paired and allowed Macs, and the user's allowing
// and refusing of Macs.
#include <algorithm>
#include <utility>

#include "FerrovelApp/LoginScreen/PreLoginModel.h"
#include "platform/CryptoKit/Crypto.h"
#include "platform/Foundation/TextEncoding.h"

namespace ferrovel {

std::vector<PreLoginEnrollment::Peer> PreLoginModel::enrollmentPeers() const {
    const auto allowed = allowedPeerIDs();
    std::vector<PreLoginEnrollment::Peer> peers;
    for (const auto& peer : pairedPeers_) {
        if (!allowed.contains(peer.machineID)) continue;
        peers.push_back(PreLoginEnrollment::Peer{peer.machineID, peer.deviceName, peer.fingerprint.bytes});
    }
    return peers;
}

std::string PreLoginModel::enrollmentDigest(const std::vector<PreLoginEnrollment::Peer>& peers) const {
    std::vector<std::string> lines;
    lines.reserve(peers.size());
    for (const auto& peer : peers) lines.push_back(peer.machineID + "=" + platform::base64Encode(peer.fingerprint));
    std::sort(lines.begin(), lines.end());
    std::string text = env_.machineID;
    for (const auto& line : lines) text += "\n" + line;
    const auto digest =
        platform::SHA256::hash(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return platform::lowercaseHex(digest);
}

void PreLoginModel::finishSync(Done done) {
    syncInFlight_ = false;
    if (done) done();
}

void PreLoginModel::syncEnrollment(const std::string& reason, Done done) {
    std::weak_ptr<PreLoginModel> weak = weak_from_this();
    auto started = [weak, reason, done] {
        const auto self = weak.lock();
        if (!self->enabled_) {
            if (done) done();
            return;
        }
        // The sync counts as running from here, so that no other one starts while the status is read.
        self->syncInFlight_ = true;
        self->readServiceStatus([weak, reason, done](ServiceStatus status) {
            const auto self = weak.lock();
            if (!self->enabled_ || status != ServiceStatus::enabled) {
                self->finishSync(done);
                return;
            }
            self->refresh([weak, reason, done] {
                const auto self = weak.lock();
                if (!self) return;
                if (!self->enabled_) {
                    self->finishSync(done);
                    return;
                }
                const auto peers = self->enrollmentPeers();
                const auto stored = self->env_.defaults->object(enrolledDigestKey);
                const auto* storedDigest = stored ? stored->asString() : nullptr;
                const bool changed = !storedDigest || *storedDigest != self->enrollmentDigest(peers);
                const auto& daemon = self->daemon_;
                const bool installed = daemon && daemon->agentInstalled;
                const bool neverEnrolled = !daemon || !daemon->enrolledAt;
                const bool stale = self->agentPointsElsewhere_;
                const bool current = daemon && daemon->daemonRunsCurrentBuild == true;
                const bool needed = self->serviceStatus_ == ServiceStatus::enabled &&
                                    (!daemon || !installed || neverEnrolled || changed || (stale && current));
                if (needed) {
                    self->log("auto", "sync (" + reason + ") stale=" + (stale ? "true" : "false") +
                                          " changed=" + (changed ? "true" : "false") +
                                          " peers=" + std::to_string(peers.size()));
                    self->sendEnrollment([weak, done] {
                        if (const auto self = weak.lock()) self->finishSync(done);
                    });
                    return;
                }
                if (daemon && stale && !current) {
                    self->log("auto", "skip (" + reason + "): the daemon pid " + std::to_string(daemon->daemonPID) +
                                          " is an older build; restart it");
                }
                self->finishSync(done);
            });
        });
    };
    waitUntil([](const PreLoginModel& model) { return !model.busy_ && !model.syncInFlight_; }, "enrolment sync",
              std::move(started), done);
}

void PreLoginModel::sendEnrollment(Done done) {
    if (!enabled_) {
        if (done) done();
        return;
    }
    const auto peers = enrollmentPeers();
    PreLoginEnrollment record;
    record.machineID = env_.machineID;
    record.deviceName = env_.deviceName.empty() ? "Mac" : env_.deviceName;
    record.identityLabel = "dev.torvek.ferrovel.identity";
    record.peers = peers;
    record.wakeEndpointsEnabled = false;
    record.created = static_cast<double>(env_.clock->wallClockMs()) / 1000.0;
    std::weak_ptr<PreLoginModel> weak = weak_from_this();
    auto enrol = [weak, record, peers, done] {
        const auto self = weak.lock();
        if (!self) return;
        std::string names;
        for (const auto& peer : peers) {
            if (!names.empty()) names += ", ";
            names += "\"" + peer.deviceName + "\"";
        }
        self->log("enroll", "sending peers=[" + names + "]");
        self->perform(PreLoginRequest{PreLoginRequest::Enroll{record}}, [weak, peers, done](bool ok) {
            const auto self = weak.lock();
            if (ok) self->env_.defaults->set(enrolledDigestKey, self->enrollmentDigest(peers));
            if (done) done();
        });
    };
    if (!daemon_ || !daemon_->agentInstalled || agentPointsElsewhere_) {
        log("enroll", "agent missing or stale → installing it first");
        perform(PreLoginRequest{PreLoginRequest::InstallAgent{}}, [weak, enrol, done](bool) {
            const auto self = weak.lock();
            if (!self->enabled_) {
                if (done) done();
                return;
            }
            enrol();
        });
        return;
    }
    enrol();
}

void PreLoginModel::setAllowed(bool allowed, const std::string& machineID) {
    if (allowed) {
        refusedPeerIDs_.erase(machineID);
    } else {
        refusedPeerIDs_.insert(machineID);
    }
    Q_EMIT refusedPeerIDsChanged();
    Q_EMIT pairedPeersChanged();  // each row carries its allowed flag
    platform::DefaultsValue::Array stored;
    for (const auto& id : refusedPeerIDs_) stored.emplace_back(id);
    env_.defaults->set(refusedPeersKey, std::move(stored));
    publishLoginWindowKey();
    autoSync_->request(allowed ? "Mac allowed" : "Mac no longer allowed");
}

void PreLoginModel::pairedMacsPublished(const std::vector<PinnedPeer>& pins) {
    if (lastPreLoginNudgedPins_ == pins) return;
    lastPreLoginNudgedPins_ = pins;
    autoSync_->request("paired Macs");
}

}  // namespace ferrovel
