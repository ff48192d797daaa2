#include "FerrovelNet/Reachability/ReachabilityUpkeep.h"

#include "FerrovelCore/Arrangement/ArrangementProfile.h"

namespace ferrovel {

std::shared_ptr<ReachabilityUpkeep> ReachabilityUpkeep::make(
    Config config, std::weak_ptr<ReachabilityHost> host, std::weak_ptr<ReachabilitySessionManager> manager) {
    return std::shared_ptr<ReachabilityUpkeep>(
        new ReachabilityUpkeep(std::move(config), std::move(host), std::move(manager)));
}

ReachabilityUpkeep::ReachabilityUpkeep(Config config, std::weak_ptr<ReachabilityHost> host,
                                       std::weak_ptr<ReachabilitySessionManager> manager)
    : config_(std::move(config)), host_(std::move(host)), manager_(std::move(manager)) {}

ReachabilityUpkeep::~ReachabilityUpkeep() {
    stop();
}

void ReachabilityUpkeep::stop() {
    stopped_ = true;
    if (connectionHealthTimer_)
        connectionHealthTimer_->cancel();
    // Browsing ends with the engine: the indication does not outlive it.
    publish(scanning_, false);
}

void ReachabilityUpkeep::willChange() {
    if (const auto host = host_.lock())
        host->reachabilityWillChange();
}

void ReachabilityUpkeep::didChange() {
    if (const auto host = host_.lock())
        host->reachabilityDidChange();
}

double ReachabilityUpkeep::currentDate() const {
    return ProfileInstant::fromUnixMs(config_.clock->wallClockMs()).secondsSinceReferenceDate;
}

void ReachabilityUpkeep::forgetUnpaired(const std::set<std::string>& keeping) {
    const auto prune = [&](auto& map) {
        std::erase_if(map, [&](const auto& e) { return !keeping.contains(e.first); });
    };
    prune(undiscoveredSince_);
    prune(undiscoveredDial_);
    prune(notConnectedSince_);
    prune(lastHealAttempt_);
    prune(lastStuckTrace_);
    prune(pinnedAbsentSince_);
    prune(lastAdvertisedDirect_);
    std::erase_if(postWakeDialed_, [&](const std::string& id) { return !keeping.contains(id); });
    // A Mac no longer paired is nobody to connect to: its notice goes now, not at the next health pass.
    const auto gone = [&](const std::optional<std::string>& id) { return id && !keeping.contains(*id); };
    if (gone(connectionTroublePeerID_)) {
        connectionTroublePeerID_.reset();
        publish(connectionTroublePeer_, std::optional<std::string>());
    }
    if (gone(connectionUnreachablePeerID_)) {
        connectionUnreachablePeerID_.reset();
        publish(connectionUnreachablePeer_, std::optional<std::string>());
    }
}

}  // namespace ferrovel
