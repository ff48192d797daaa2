#pragma once
// Whether a paired Mac could be woken right now, as the Wake & Sleep pane lists it.
#include <cstdint>
#include <optional>
#include <string>

#include "FerrovelApp/Design/BrandPalette.h"
#include "FerrovelApp/Design/StatusTone.h"
#include "FerrovelApp/WakeCoordinator/WakeCoordinating.h"
#include "FerrovelNet/Power/WakeEndpointStore.h"

namespace ferrovel {

struct PeerWakeStatus {
    enum class Kind : uint8_t {
        notResponding,  // connected but no longer answering; `wakeable` says whether a usable address is known
        online,
        waking,
        possiblyAsleep,
        addressStale,
        noAddressLearned,
        didNotWakeInTime,
    };
    Kind kind = Kind::online;
    bool wakeable = false;  // notResponding only
    bool operator==(const PeerWakeStatus&) const = default;

    // The status from what is known of the Mac now; first match wins.
    static PeerWakeStatus derive(bool connected, bool unresponsive, WakeAttemptState attempt,
                                 const std::optional<StoredWakeEndpoints>& stored);

    std::string text() const;
    // The line under the status; none for most.
    std::optional<std::string> explanation() const;
    StatusTone tone() const;
    BrandEntry textColor() const;
    // "Wake Now" is shown (while wake-on-LAN is on) and whether it can be pressed.
    bool showsWakeNow() const;
    bool wakeNowEnabled() const;
};

}  // namespace ferrovel
