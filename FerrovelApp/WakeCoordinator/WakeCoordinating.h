#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "FerrovelApp/WakeCoordinator/WakeAttemptToken.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"

namespace ferrovel {

// Where a paired Mac's wake-on-LAN attempts stand.
enum class WakeAttemptState : uint8_t {
    idle,          // no attempt, and nothing recorded since
    waking,        // an attempt is running
    online,        // the Mac came online
    staleAddress,  // its stored endpoints are too old to use; nothing was sent
    unavailable,   // wake-on-LAN is off or no usable endpoint is stored; nothing was sent
    timedOut,      // the last attempt's deadline passed before the Mac came online
};

// Who started a wake; it only names the attempt in the trace.
enum class WakeReason : uint8_t { manual, offlineSeam, edgeCross, autoPolicy };

// What the interface asks of the application's wake coordinator, which runs at most one wake-on-LAN
// attempt per paired Mac. Main queue only.
class WakeCoordinating {
public:
    virtual ~WakeCoordinating() = default;
    // `idle` for a Mac it has nothing recorded for.
    virtual WakeAttemptState state(const std::string& peerID) const = 0;
    // An attempt for the Mac is running.
    virtual bool isWaking(const std::string& peerID) const = 0;
    // Starts an attempt, or joins the running one; none when none can start (wake-on-LAN off, cooling
    // down, no usable endpoints).
    virtual std::optional<WakeAttemptToken> wake(const PinnedPeer& peer, WakeReason reason) = 0;
};

}  // namespace ferrovel
