#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "FerrovelCore/Input/SystemDefinedHeldKey.h"

namespace ferrovel {

// One thing held down on this Mac because a controlling peer pressed it. Equality and hashing follow
// the case and its payload; a system-defined key compares by subtype and key type only, so a release
// with other data words still matches its press. (The capture side's HeldInput carries 64-bit
// modifier masks; this is the injection side's record.)
struct HeldItem {
    struct Key {
        uint16_t keyCode = 0;
        bool operator==(const Key&) const = default;
    };
    struct Button {
        uint8_t number = 0;
        bool operator==(const Button&) const = default;
    };
    struct Modifier {
        uint32_t flags = 0;
        bool operator==(const Modifier&) const = default;
    };
    struct SystemDefined {
        SystemDefinedHeldKey key;
        bool operator==(const SystemDefined&) const = default;
    };
    enum class Kind : uint8_t { key, button, modifier, systemDefined };

    std::variant<Key, Button, Modifier, SystemDefined> value;

    static HeldItem key(uint16_t keyCode) { return {Key{keyCode}}; }
    static HeldItem button(uint8_t number) { return {Button{number}}; }
    static HeldItem modifier(uint32_t flags) { return {Modifier{flags}}; }
    static HeldItem systemDefined(const SystemDefinedHeldKey& key) { return {SystemDefined{key}}; }

    Kind kind() const { return static_cast<Kind>(value.index()); }
    bool operator==(const HeldItem&) const = default;
};

// What undoes one held item, or ends an open scroll phase.
struct ReleaseAction {
    struct KeyUp {
        uint16_t keyCode = 0;
        bool operator==(const KeyUp&) const = default;
    };
    struct ButtonUp {
        uint8_t number = 0;
        bool operator==(const ButtonUp&) const = default;
    };
    struct ClearModifier {
        uint32_t flags = 0;
        bool operator==(const ClearModifier&) const = default;
    };
    // Carries the data words recorded when the key went down.
    struct SystemDefinedKeyUp {
        SystemDefinedHeldKey key;
        bool operator==(const SystemDefinedKeyUp&) const = default;
    };
    struct ScrollPhaseEnd {
        bool operator==(const ScrollPhaseEnd&) const = default;
    };
    enum class Kind : uint8_t { keyUp, buttonUp, clearModifier, systemDefinedKeyUp, scrollPhaseEnd };

    std::variant<KeyUp, ButtonUp, ClearModifier, SystemDefinedKeyUp, ScrollPhaseEnd> value;

    static ReleaseAction keyUp(uint16_t keyCode) { return {KeyUp{keyCode}}; }
    static ReleaseAction buttonUp(uint8_t number) { return {ButtonUp{number}}; }
    static ReleaseAction clearModifier(uint32_t flags) { return {ClearModifier{flags}}; }
    static ReleaseAction systemDefinedKeyUp(const SystemDefinedHeldKey& key) {
        return {SystemDefinedKeyUp{key}};
    }
    static ReleaseAction scrollPhaseEnd() { return {ScrollPhaseEnd{}}; }
    // The single release that undoes the item.
    static ReleaseAction releasing(const HeldItem& item);

    Kind kind() const { return static_cast<Kind>(value.index()); }
    bool operator==(const ReleaseAction&) const = default;
};

}  // namespace ferrovel

template <>
struct std::hash<ferrovel::HeldItem> {
    size_t operator()(const ferrovel::HeldItem& item) const noexcept;
};

template <>
struct std::hash<ferrovel::ReleaseAction> {
    size_t operator()(const ferrovel::ReleaseAction& action) const noexcept;
};

namespace ferrovel {

// What is held on this Mac for each controlling peer (keyed by the peer's machine ID string), and the
// releases that undo it when control ends. A plain value kept under its session's lock.
struct PanicReleaseTracker {
    std::map<std::string, std::unordered_set<HeldItem>> held;
    std::set<std::string> scrollOpen;

    // Records a press; pressing a held item again keeps the first record.
    void down(const std::string& peer, const HeldItem& item);
    // Forgets a press; an empty set stays in place, a peer without one is left alone.
    void up(const std::string& peer, const HeldItem& item);
    void scrollPhaseBegan(const std::string& peer);
    void scrollPhaseEnded(const std::string& peer);

    // One release per held item of the peer, then scrollPhaseEnd when a scroll phase is open; the
    // peer is forgotten afterwards, so a second call returns nothing.
    std::vector<ReleaseAction> releaseAll(const std::string& peer);
    // releaseAll of every peer with held items or an open scroll, concatenated.
    std::vector<ReleaseAction> releaseEverything();

    bool operator==(const PanicReleaseTracker&) const = default;
};

// How a received motion frame of the controlling peer is injected.
enum class DragDecision : uint8_t { injectAsDrag, injectAsMove, drop };

// Orders button records (numbered reliable-input records) against motion datagrams, which carry the
// number of the last reliable record sent before them.
struct DragOrderGuard {
    static constexpr uint8_t primaryButton = 0;

    bool buttonDown = false;
    uint64_t lastButtonSeq = 0;
    bool proxyDragLive = false;

    void onButtonDown(uint64_t reliableSeq, uint8_t button);
    // Releasing the primary button also ends a live proxy drag.
    void onButtonUp(uint64_t reliableSeq, uint8_t button);
    void setProxyDragLive(bool live) { proxyDragLive = live; }
    bool isProxyDragLive() const { return proxyDragLive; }
    // Drops motion produced before the latest button record; otherwise a drag while a button is down
    // or a proxy drag is live, else a plain move.
    DragDecision classifyDrag(uint64_t lastReliableSeq) const;

    bool operator==(const DragOrderGuard&) const = default;
};

}  // namespace ferrovel
