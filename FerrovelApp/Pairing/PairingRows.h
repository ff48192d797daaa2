#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Design/StatusTone.h"

namespace ferrovel {

namespace PerfMonitorFormat {
// The colour class of a link reading.
enum class Health : uint8_t { neutral, good, warn, bad };
}  // namespace PerfMonitorFormat

// A Mac found on the network that may be paired.
struct DiscoveredPeerRow {
    std::string id;    // its service instance name (the hash of its machine ID)
    std::string name;  // its advertised name, or a generated label when that is empty
    bool isPaired = false;
    bool operator==(const DiscoveredPeerRow&) const = default;
};

// One paired Mac with everything its row shows.
struct PairedPeerRow {
    std::string id;  // machine ID
    std::string name;
    std::string statusLabel;          // the localized word for its published status
    bool isOnline = false;            // discovery sees it
    bool isConnected = false;         // its session carries input (input ready or remote)
    bool hasSession = false;          // connected, input ready or remote
    bool isRemote = false;            // this Mac drives it
    bool isControlledByPeer = false;  // it drives this Mac
    bool isUnresponsive = false;
    bool isDisplayAsleep = false;
    std::vector<std::string> fingerprintWords;
    std::optional<std::string> introducedByName;
    bool wakeNowVisible = false;
    bool wakeNowEnabled = false;
    bool isWaking = false;
    std::optional<std::string> latency;
    PerfMonitorFormat::Health latencyHealth = PerfMonitorFormat::Health::neutral;
    std::optional<std::string> networkLabel;
    bool networkShowsWiFiIcon = false;
    bool networkLabelIsPlaceholder = false;
    bool networkSubtitleMismatch = false;  // its Wi-Fi network differs from this Mac's
    bool operator==(const PairedPeerRow&) const = default;
};

// The one-word state of a paired Mac; discovered rows that are not paired show onlineIdle.
enum class PairedStatusKind : uint8_t {
    offline,
    waking,
    unresponsive,
    screenOff,
    controlling,
    controlledByPeer,
    connected,
    connecting,
    onlineIdle,
};

struct StatusPresentation {
    StatusTone tone = StatusTone::offline;
    std::string text;  // localized; also the status word of the row's accessibility label
    bool operator==(const StatusPresentation&) const = default;
};

// The first that holds: out of session and out of sight (waking or offline), an unresponsive session,
// a sleeping display in session, driven by the Mac, driving it, connected, in session (connecting),
// else online without a session.
PairedStatusKind statusKind(const PairedPeerRow& row);
StatusPresentation statusPresentation(PairedStatusKind kind);
// "<name>, <status word>", localized.
std::string peerRowAccessibilityLabel(const std::string& name, PairedStatusKind kind);

}  // namespace ferrovel
