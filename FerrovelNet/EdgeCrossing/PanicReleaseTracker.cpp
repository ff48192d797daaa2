/*
 * Keeps the input state a controlling peer leaves on this Mac and turns it into the releases that
 * undo it. Presses and scroll phases are recorded per peer, and releasing consumes the records, so
 * nothing is released twice. A separate guard compares sequence numbers to decide whether a motion
 * frame is dropped, dragged or moved. The hashes at the end let held items live in an unordered
 * set, so the order of releases within a peer is unspecified.
 */
#include "FerrovelNet/EdgeCrossing/PanicReleaseTracker.h"

namespace ferrovel {
namespace {

// Folding in the variant index helps keep items of different kinds apart when their payloads hash
// alike, such as key 3 and button 3.
size_t mix(size_t kind, size_t payload) {
    return payload ^ (kind + 0x9e3779b97f4a7c15ull + (payload << 6) + (payload >> 2));
}

}  // namespace

ReleaseAction ReleaseAction::releasing(const HeldItem& item) {
    switch (item.kind()) {
        case HeldItem::Kind::key:
            return keyUp(std::get<HeldItem::Key>(item.value).keyCode);
        case HeldItem::Kind::button:
            return buttonUp(std::get<HeldItem::Button>(item.value).number);
        case HeldItem::Kind::modifier:
            return clearModifier(std::get<HeldItem::Modifier>(item.value).flags);
        case HeldItem::Kind::systemDefined:
            return systemDefinedKeyUp(std::get<HeldItem::SystemDefined>(item.value).key);
    }
    // Reached only when the kind matches none of the cases.
    return scrollPhaseEnd();
}

void PanicReleaseTracker::down(const std::string& peer, const HeldItem& item) {
    held[peer].insert(item);
}

void PanicReleaseTracker::up(const std::string& peer, const HeldItem& item) {
    // Uses find because indexing would create an entry for an unknown peer. The entry left behind
    // by the last release still counts when two trackers are compared.
    const auto it = held.find(peer);
    if (it != held.end())
        it->second.erase(item);
}

void PanicReleaseTracker::scrollPhaseBegan(const std::string& peer) {
    scrollOpen.insert(peer);
}

void PanicReleaseTracker::scrollPhaseEnded(const std::string& peer) {
    scrollOpen.erase(peer);
}

std::vector<ReleaseAction> PanicReleaseTracker::releaseAll(const std::string& peer) {
    std::vector<ReleaseAction> releases;
    if (const auto it = held.find(peer); it != held.end()) {
        // The extra slot is for the scroll end that may follow.
        releases.reserve(it->second.size() + 1);
        for (const auto& item : it->second)
            releases.push_back(ReleaseAction::releasing(item));
        // Erased only after the loop, which still reads the set.
        held.erase(it);
    }
    if (scrollOpen.erase(peer) > 0)
        releases.push_back(ReleaseAction::scrollPhaseEnd());
    return releases;
}

std::vector<ReleaseAction> PanicReleaseTracker::releaseEverything() {
    // The names are copied first because releaseAll erases from both containers, which would break
    // a loop running over them. The set also merges a peer that has held items and an open scroll,
    // so it is handled once.
    std::set<std::string> peers = scrollOpen;
    for (const auto& [peer, items] : held)
        peers.insert(peer);
    std::vector<ReleaseAction> releases;
    for (const auto& peer : peers) {
        auto more = releaseAll(peer);
        releases.insert(releases.end(), more.begin(), more.end());
    }
    return releases;
}

void DragOrderGuard::onButtonDown(uint64_t reliableSeq, uint8_t) {
    buttonDown = true;
    lastButtonSeq = reliableSeq;
}

void DragOrderGuard::onButtonUp(uint64_t reliableSeq, uint8_t button) {
    buttonDown = false;
    lastButtonSeq = reliableSeq;
    // Other buttons leave a proxy drag running.
    if (button == primaryButton)
        proxyDragLive = false;
}

DragDecision DragOrderGuard::classifyDrag(uint64_t lastReliableSeq) const {
    // With the latest button record at 12, motion carrying 11 was sent before that button change
    // and is dropped, while motion carrying 12 is kept.
    if (lastReliableSeq < lastButtonSeq)
        return DragDecision::drop;
    return buttonDown || proxyDragLive ? DragDecision::injectAsDrag : DragDecision::injectAsMove;
}

}  // namespace ferrovel

size_t std::hash<ferrovel::HeldItem>::operator()(const ferrovel::HeldItem& item) const noexcept {
    using ferrovel::HeldItem;
    size_t payload = 0;
    switch (item.kind()) {
        case HeldItem::Kind::key:
            payload = std::hash<uint16_t>{}(std::get<HeldItem::Key>(item.value).keyCode);
            break;
        case HeldItem::Kind::button:
            payload = std::hash<uint8_t>{}(std::get<HeldItem::Button>(item.value).number);
            break;
        case HeldItem::Kind::modifier:
            payload = std::hash<uint32_t>{}(std::get<HeldItem::Modifier>(item.value).flags);
            break;
        case HeldItem::Kind::systemDefined:
            payload = std::hash<ferrovel::SystemDefinedHeldKey>{}(
                std::get<HeldItem::SystemDefined>(item.value).key);
            break;
    }
    // Items that compare equal must hash equal, so any field added to the comparison or taken out
    // of it has to be weighed here too.
    return ferrovel::mix(item.value.index(), payload);
}

size_t std::hash<ferrovel::ReleaseAction>::operator()(const ferrovel::ReleaseAction& action) const noexcept {
    using ferrovel::ReleaseAction;
    size_t payload = 0;
    switch (action.kind()) {
        case ReleaseAction::Kind::keyUp:
            payload = std::hash<uint16_t>{}(std::get<ReleaseAction::KeyUp>(action.value).keyCode);
            break;
        case ReleaseAction::Kind::buttonUp:
            payload = std::hash<uint8_t>{}(std::get<ReleaseAction::ButtonUp>(action.value).number);
            break;
        case ReleaseAction::Kind::clearModifier:
            payload = std::hash<uint32_t>{}(std::get<ReleaseAction::ClearModifier>(action.value).flags);
            break;
        case ReleaseAction::Kind::systemDefinedKeyUp:
            payload = std::hash<ferrovel::SystemDefinedHeldKey>{}(
                std::get<ReleaseAction::SystemDefinedKeyUp>(action.value).key);
            break;
        // Has no payload, so the index alone sets its hash.
        case ReleaseAction::Kind::scrollPhaseEnd:
            break;
    }
    return ferrovel::mix(action.value.index(), payload);
}
