#pragma once
#include <optional>
#include <string>

#include "platform/Network/NetworkTypes.h"

namespace ferrovel {

// The members of the peer session manager that the reachability upkeep calls. The queries are synchronous
// and take the manager's own locks; the dials only start work and report nothing back.
class ReachabilitySessionManager {
public:
    virtual ~ReachabilitySessionManager() = default;

    // The age in seconds of this Mac's own going-to-sleep announcement while it is younger than 300 s;
    // none when there is none (an expired one is cleared).
    virtual std::optional<double> localSleepAnnouncementAgeSeconds() = 0;
    // True when an inbound dial from the Mac arrived less than 10 s ago.
    virtual bool peerHasRecentlyDialedUs(const std::string& peerMachineID) = 0;
    // Creates and starts a new session dialing the control endpoint (and the direct one when given),
    // tearing down an existing session first.
    virtual void connect(const std::string& peerMachineID, const platform::NetworkEndpoint& control,
                         const std::optional<platform::NetworkEndpoint>& direct) = 0;
    // Tears down the Mac's session, if any.
    virtual void disconnect(const std::string& peerMachineID) = 0;
};

}  // namespace ferrovel
