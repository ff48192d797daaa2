/*
 * Turns the panel's phase, peers and sends into what the interface asks of them: titles, the tiles
 * to offer, the IDs a tile stands for, and whether work is still running. Availability entries are
 * filtered into peers, the peers become a target layout, and a target is resolved back to IDs
 * against a peer list. The functions change neither their arguments nor the state, so they need no
 * order of calls.
 */
#include "FerrovelApp/Notch/NotchDropViewState.h"

#include <algorithm>

#include "FerrovelApp/Design/Localized.h"

namespace ferrovel {

// The macro returns its literal unchanged and marks it for translation under the given context. A
// value outside the enumerators leaves the switch and gets an empty key, not a null pointer.
const char* notchDropPhaseTitleKey(NotchDropPhase phase) {
    switch (phase) {
        case NotchDropPhase::hidden:
            return QT_TRANSLATE_NOOP("NotchDropPhase", "Hidden");
        case NotchDropPhase::inviting:
            return QT_TRANSLATE_NOOP("NotchDropPhase", "Inviting");
        case NotchDropPhase::choosing:
            return QT_TRANSLATE_NOOP("NotchDropPhase", "Choosing target");
        case NotchDropPhase::preparing:
            return QT_TRANSLATE_NOOP("NotchDropPhase", "Preparing");
        case NotchDropPhase::sending:
            return QT_TRANSLATE_NOOP("NotchDropPhase", "Sending");
        case NotchDropPhase::receiving:
            return QT_TRANSLATE_NOOP("NotchDropPhase", "Receiving");
        case NotchDropPhase::delivered:
            return QT_TRANSLATE_NOOP("NotchDropPhase", "Delivered");
        case NotchDropPhase::partiallyDelivered:
            return QT_TRANSLATE_NOOP("NotchDropPhase", "Partially delivered");
        case NotchDropPhase::failed:
            return QT_TRANSLATE_NOOP("NotchDropPhase", "Failed");
        case NotchDropPhase::canceled:
            return QT_TRANSLATE_NOOP("NotchDropPhase", "Canceled");
        case NotchDropPhase::unconfirmed:
            return QT_TRANSLATE_NOOP("NotchDropPhase", "Sent — unconfirmed");
        case NotchDropPhase::received:
            return QT_TRANSLATE_NOOP("NotchDropPhase", "Received");
        case NotchDropPhase::notice:
            return QT_TRANSLATE_NOOP("NotchDropPhase", "Notice");
    }
    return "";
}

// The context must equal the one in the key function's macros, or the lookup searches where the
// titles were not registered.
std::string notchDropPhaseTitle(NotchDropPhase phase) {
    return localized("NotchDropPhase", notchDropPhaseTitleKey(phase)).toStdString();
}

// Depends on the declaration order: receiving, just before delivered, gives false, and a phase
// added after delivered becomes terminal without a change here.
bool isTerminal(NotchDropPhase phase) {
    return phase >= NotchDropPhase::delivered;
}

std::vector<NotchPeer> NotchPeerAvailability::eligiblePeers(const std::vector<NotchPeerAvailability>& list,
                                                            bool requiresBulk) {
    std::vector<NotchPeer> eligible;
    for (const auto& entry : list) {
        if (entry.connected && entry.supportsControl && (!requiresBulk || entry.supportsBulk))
            eligible.push_back(entry.peer);
    }
    return eligible;
}

// Peers a and b give the tiles a, b, all. A lone peer gets no "all" tile, which would stand for
// the same Mac.
NotchTargetLayout NotchTargetLayout::from(const std::vector<NotchPeer>& peers) {
    if (peers.empty())
        return none();
    if (peers.size() == 1)
        return single(NotchTarget::peer(peers.front().id));
    std::vector<NotchTarget> targets;
    targets.reserve(peers.size() + 1);
    for (const auto& peer : peers)
        targets.push_back(NotchTarget::peer(peer.id));
    targets.push_back(NotchTarget::all());
    return tiles(std::move(targets));
}

bool NotchChildState::isTerminal() const {
    return kind == Kind::delivered || kind == Kind::failed || kind == Kind::canceled ||
           kind == Kind::unconfirmed;
}

// The children count as well as the phase, so one still waiting keeps the panel busy even when the
// phase is failed.
bool NotchDropViewState::isBusy() const {
    if (phase == NotchDropPhase::preparing || phase == NotchDropPhase::sending ||
        phase == NotchDropPhase::receiving)
        return true;
    return std::any_of(children.begin(), children.end(),
                       [](const auto& entry) { return entry.second.isLive(); });
}

bool NotchDropViewState::isSettled() const {
    // all_of is true for an empty map, so without the first test a state with no sends would count
    // as settled.
    return !children.empty() && std::all_of(children.begin(), children.end(),
                                            [](const auto& entry) { return entry.second.isTerminal(); });
}

std::vector<std::string> notchAcceptedPeerIDs(const std::optional<NotchTarget>& target,
                                              const std::vector<NotchPeer>& peers) {
    if (!target)
        return {};
    std::vector<std::string> ids;
    if (target->kind == NotchTarget::Kind::all) {
        for (const auto& peer : peers)
            ids.push_back(peer.id);
        return ids;
    }
    // An ID that is absent from the list resolves to nothing, so a stale target yields no
    // recipient.
    const bool listed = std::any_of(peers.begin(), peers.end(),
                                    [&](const NotchPeer& peer) { return peer.id == target->peerID; });
    if (listed)
        ids.push_back(target->peerID);
    return ids;
}

}  // namespace ferrovel
