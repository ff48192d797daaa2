#pragma once
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "FerrovelNet/Policy/UndiscoveredPeerDial.h"
#include "FerrovelNet/Reachability/LastAdvertisedPeerNameStore.h"
#include "FerrovelNet/Reachability/LastKnownPeerEndpointStore.h"
#include "FerrovelNet/Reachability/ReachabilityHost.h"
#include "FerrovelNet/Reachability/ReachabilitySessionManager.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Clock.h"

namespace ferrovel {

// Keeps the links to paired Macs alive without the user: it decides which Mac to dial, when, and at
// which address, and dials through the session manager. The central app model owns it and publishes
// what it publishes. Confined to the main queue: every member is called there, and every task and timer
// it starts runs there and holds it weakly. Instants ("dates") are wall-clock seconds since 2001, the
// reference the stored endpoint records carry.
class ReachabilityUpkeep : public std::enable_shared_from_this<ReachabilityUpkeep> {
public:
    struct Config {
        std::string machineID;  // this Mac's
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        std::shared_ptr<platform::Clock> clock;
        std::shared_ptr<LastKnownPeerEndpointStore> lastKnownEndpoints;
        std::shared_ptr<LastAdvertisedPeerNameStore> lastAdvertisedNames;
    };

    // The host is held weakly; so is the manager, which may be empty (no session manager: the state
    // still advances and traces are written, but nothing is dialed).
    static std::shared_ptr<ReachabilityUpkeep> make(Config config, std::weak_ptr<ReachabilityHost> host,
                                                    std::weak_ptr<ReachabilitySessionManager> manager);
    ~ReachabilityUpkeep();
    ReachabilityUpkeep(const ReachabilityUpkeep&) = delete;
    ReachabilityUpkeep& operator=(const ReachabilityUpkeep&) = delete;

    // Cancels every timer; safe to call twice.
    void stop();
    // The current instant on the injected wall clock.
    double currentDate() const;
    // Forgets every per-Mac entry of the Macs not kept (the paired list changed).
    void forgetUnpaired(const std::set<std::string>& keeping);

    // Dials, at its last known address, each paired Mac discovery does not see, in a few spaced
    // campaigns, giving a campaign up when it has not produced a session after 25 s.
    void blindDialUndiscoveredPeers(double now);
    // Since when the blind dial has counted each Mac's absence from discovery.
    const std::map<std::string, double>& undiscoveredSince() const { return undiscoveredSince_; }
    // The blind dial's campaign state per Mac.
    const std::map<std::string, UndiscoveredPeerDial::State>& undiscoveredDial() const {
        return undiscoveredDial_;
    }

private:
    ReachabilityUpkeep(Config config, std::weak_ptr<ReachabilityHost> host,
                       std::weak_ptr<ReachabilitySessionManager> manager);

    Config config_;
    std::weak_ptr<ReachabilityHost> host_;
    std::weak_ptr<ReachabilitySessionManager> manager_;
    bool stopped_ = false;

    std::map<std::string, double> undiscoveredSince_;
    std::map<std::string, UndiscoveredPeerDial::State> undiscoveredDial_;
};

}  // namespace ferrovel
