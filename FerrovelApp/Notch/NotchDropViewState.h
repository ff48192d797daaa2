#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FerrovelApp/DropRouter/DropRoute.h"
#include "FerrovelApp/Transfers/CrossedDropProgress.h"
#include "FerrovelCore/Clipboard/WireClipboard.h"
#include "FerrovelCore/Wire/PeerOperationKey.h"

namespace ferrovel {

// What the notch drop panel is showing.
enum class NotchDropPhase : uint8_t {
    hidden,
    inviting,
    choosing,
    preparing,
    sending,
    receiving,
    delivered,
    partiallyDelivered,
    failed,
    canceled,
    unconfirmed,
    received,
    notice,
};

inline constexpr std::array<NotchDropPhase, 13> allNotchDropPhases = {
    NotchDropPhase::hidden,      NotchDropPhase::inviting,
    NotchDropPhase::choosing,    NotchDropPhase::preparing,
    NotchDropPhase::sending,     NotchDropPhase::receiving,
    NotchDropPhase::delivered,   NotchDropPhase::partiallyDelivered,
    NotchDropPhase::failed,      NotchDropPhase::canceled,
    NotchDropPhase::unconfirmed, NotchDropPhase::received,
    NotchDropPhase::notice,
};

// The phase's English title, the key of its entry in the string table ("Choosing target").
const char* notchDropPhaseTitleKey(NotchDropPhase phase);
// The phase's title in the current locale, UTF-8.
std::string notchDropPhaseTitle(NotchDropPhase phase);
// `delivered` through `notice`: the phases a timer dismisses.
bool isTerminal(NotchDropPhase phase);

// A Mac the panel may send to. `name` is the peer's own text: shown as plain text, never markup.
struct NotchPeer {
    std::string id;  // machine ID
    std::string name;
    std::string systemImage;
    bool operator==(const NotchPeer&) const = default;
};

// What the app model knows of one paired Mac when a drag approaches.
struct NotchPeerAvailability {
    NotchPeer peer;
    bool connected = false;
    bool supportsControl = false;
    bool supportsBulk = false;
    bool operator==(const NotchPeerAvailability&) const = default;

    // The peers that can take the drag, in order: connected and reachable by control message, and by
    // bulk transfer too when the content needs it.
    static std::vector<NotchPeer> eligiblePeers(const std::vector<NotchPeerAvailability>& list,
                                                bool requiresBulk);
};

// One tile of the chooser: one Mac, or every listed Mac.
struct NotchTarget {
    enum class Kind : uint8_t { peer, all };
    Kind kind = Kind::all;
    std::string peerID;  // peer only

    bool operator==(const NotchTarget&) const = default;
    auto operator<=>(const NotchTarget&) const = default;
    static NotchTarget peer(std::string id) { return {Kind::peer, std::move(id)}; }
    static NotchTarget all() { return {Kind::all, {}}; }
};

// Which tiles the chooser offers: none, one Mac alone, or a tile per Mac followed by "All".
struct NotchTargetLayout {
    enum class Kind : uint8_t { none, single, tiles };
    Kind kind = Kind::none;
    std::vector<NotchTarget> targets;  // one for single; the tiles in order for tiles

    bool operator==(const NotchTargetLayout&) const = default;
    static NotchTargetLayout none() { return {}; }
    static NotchTargetLayout single(NotchTarget target) { return {Kind::single, {std::move(target)}}; }
    static NotchTargetLayout tiles(std::vector<NotchTarget> targets) {
        return {Kind::tiles, std::move(targets)};
    }
    // No peers: none; one: that peer alone; more: each peer in order, then all.
    static NotchTargetLayout from(const std::vector<NotchPeer>& peers);
};

// Where one send to one Mac stands.
struct NotchChildState {
    enum class Kind : uint8_t {
        sending,
        delivered,
        failed,
        waiting,
        preparing,
        awaitingReceipt,
        canceled,
        unconfirmed,
    };
    Kind kind = Kind::waiting;
    uint64_t done = 0;                                               // sending
    uint64_t total = 0;                                              // sending
    WireNotchDropReceipt receipt = WireNotchDropReceipt::delivered;  // delivered; never rejected
    std::string message;                                             // failed

    bool operator==(const NotchChildState&) const = default;
    static NotchChildState sending(uint64_t done, uint64_t total) {
        return {Kind::sending, done, total, {}, {}};
    }
    static NotchChildState delivered(WireNotchDropReceipt receipt) {
        return {Kind::delivered, 0, 0, receipt, {}};
    }
    static NotchChildState failed(std::string message) {
        return {Kind::failed, 0, 0, WireNotchDropReceipt::delivered, std::move(message)};
    }
    static NotchChildState of(Kind kind) { return {kind, 0, 0, WireNotchDropReceipt::delivered, {}}; }

    // delivered, failed, canceled and unconfirmed; the others are live.
    bool isTerminal() const;
    bool isLive() const { return !isTerminal(); }
};

// How close the pointer is to the notch.
enum class NotchApproach : uint8_t { away, armed, reaching };

// Everything the notch drop panel shows.
struct NotchDropViewState {
    uint64_t generation = 0;  // grows by one on every reset
    NotchDropPhase phase = NotchDropPhase::hidden;
    std::optional<DropRoute> route;
    std::vector<NotchPeer> peers;
    NotchTargetLayout targetLayout;
    std::optional<NotchTarget> hoveredTarget;
    std::vector<std::string> acceptedPeerIDs;
    std::map<PeerOperationKey, NotchChildState> children;
    std::vector<CrossedDropProgress> incoming;
    bool incomingLanded = false;
    std::optional<std::string> message;

    bool operator==(const NotchDropViewState&) const = default;

    // Work is under way: preparing, sending or receiving, or a send still live.
    bool isBusy() const;
    // At least one send, and every send has ended.
    bool isSettled() const;
};

// The machine IDs a target stands for among the peers: all of them in order for all, the one ID for a
// listed peer, none for nothing or a peer no longer listed.
std::vector<std::string> notchAcceptedPeerIDs(const std::optional<NotchTarget>& target,
                                              const std::vector<NotchPeer>& peers);

}  // namespace ferrovel
