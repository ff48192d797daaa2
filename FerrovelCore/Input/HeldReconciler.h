#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>
#include <variant>
#include <vector>

#include "FerrovelCore/Input/SystemDefinedHeldKey.h"

namespace ferrovel {

// One input the user is holding down: a key, a mouse button, a modifier or a media or power key.
// Equality and hashing follow the case and its payload; a system-defined key compares by subtype
// and key type only, so a second press of a held media key is the same member of a set.
struct HeldInput {
    struct Key {
        uint16_t keycode = 0;
        bool operator==(const Key&) const = default;
    };
    struct Button {
        uint8_t number = 0;  // 0 left, 1 right, 2 and up other
        bool operator==(const Button&) const = default;
    };
    struct Modifier {
        uint64_t mask = 0;  // one modifier bit of the event flags
        bool operator==(const Modifier&) const = default;
    };
    struct SystemDefined {
        SystemDefinedHeldKey key;
        bool operator==(const SystemDefined&) const = default;
    };
    enum class Kind : uint8_t { key, button, modifier, systemDefined };

    std::variant<Key, Button, Modifier, SystemDefined> value;

    static HeldInput key(uint16_t keycode) { return {Key{keycode}}; }
    static HeldInput button(uint8_t number) { return {Button{number}}; }
    static HeldInput modifier(uint64_t mask) { return {Modifier{mask}}; }
    static HeldInput systemDefined(const SystemDefinedHeldKey& key) { return {SystemDefined{key}}; }

    Kind kind() const { return static_cast<Kind>(value.index()); }
    bool operator==(const HeldInput&) const = default;
};

}  // namespace ferrovel

template <>
struct std::hash<ferrovel::HeldInput> {
    size_t operator()(const ferrovel::HeldInput& input) const noexcept;
};

namespace ferrovel {

using HeldInputSet = std::unordered_set<HeldInput>;

// The order in which plans list held inputs: keys, then buttons, modifiers and system-defined keys,
// each ascending by keycode, button number, mask and key type. True when a comes before b.
bool heldInputPlanOrder(const HeldInput& a, const HeldInput& b);

// One event to synthesize: press or release an input here or on the other Mac.
struct SyntheticInput {
    enum class Kind : uint8_t { down, up };
    enum class Destination : uint8_t { local, remote };

    HeldInput item;
    Kind kind = Kind::up;
    Destination destination = Destination::local;
    bool operator==(const SyntheticInput&) const = default;
};

// Whether input starts going to another Mac (swallowing begins) or comes back here (it ends).
enum class SwallowDirection : uint8_t { enterRemote, exitRemote };

// Plans that keep both Macs agreeing with the keys and buttons the user physically holds.
namespace HeldReconciler {

// At a swallow boundary every held input is released where it was pressed and pressed again where
// input now goes: two adjacent entries per input, in plan order.
std::vector<SyntheticInput> swallowBoundaryPlan(const HeldInputSet& held, SwallowDirection direction);
// After input may have been lost: one local release per tracked input that is no longer physically
// down, in plan order.
std::vector<SyntheticInput> reenablePlan(const HeldInputSet& tracked, const HeldInputSet& physicallyDown);

}  // namespace HeldReconciler

// An immutable box for a replaceable function or value, shared between threads: owners keep a
// std::shared_ptr<const ClosureRef<T>> in a locked slot, copy it out under the lock and call
// value after releasing it.
template <class T>
class ClosureRef {
public:
    explicit ClosureRef(T value) : value(std::move(value)) {}
    const T value;
};

}  // namespace ferrovel
