#include "FerrovelCore/Input/HeldReconciler.h"

#include <algorithm>

size_t std::hash<ferrovel::HeldInput>::operator()(const ferrovel::HeldInput& input) const noexcept {
    using ferrovel::HeldInput;
    size_t payload = 0;
    switch (input.kind()) {
        case HeldInput::Kind::key:
            payload = std::hash<uint16_t>{}(std::get<HeldInput::Key>(input.value).keycode);
            break;
        case HeldInput::Kind::button:
            payload = std::hash<uint8_t>{}(std::get<HeldInput::Button>(input.value).number);
            break;
        case HeldInput::Kind::modifier:
            payload = std::hash<uint64_t>{}(std::get<HeldInput::Modifier>(input.value).mask);
            break;
        case HeldInput::Kind::systemDefined:
            payload = std::hash<ferrovel::SystemDefinedHeldKey>{}(std::get<HeldInput::SystemDefined>(input.value).key);
            break;
    }
    return payload * 31 + static_cast<size_t>(input.value.index());
}

namespace ferrovel {

namespace {

uint64_t orderKey(const HeldInput& input) {
    switch (input.kind()) {
        case HeldInput::Kind::key:
            return std::get<HeldInput::Key>(input.value).keycode;
        case HeldInput::Kind::button:
            return std::get<HeldInput::Button>(input.value).number;
        case HeldInput::Kind::modifier:
            return std::get<HeldInput::Modifier>(input.value).mask;
        case HeldInput::Kind::systemDefined:
            break;
    }
    return std::get<HeldInput::SystemDefined>(input.value).key.keyType;
}

std::vector<HeldInput> sortedByPlanOrder(std::vector<HeldInput> inputs) {
    std::sort(inputs.begin(), inputs.end(), heldInputPlanOrder);
    return inputs;
}

}  // namespace

bool heldInputPlanOrder(const HeldInput& a, const HeldInput& b) {
    if (a.value.index() != b.value.index()) return a.value.index() < b.value.index();
    return orderKey(a) < orderKey(b);
}

namespace HeldReconciler {

std::vector<SyntheticInput> swallowBoundaryPlan(const HeldInputSet& held, SwallowDirection direction) {
    using Kind = SyntheticInput::Kind;
    using Destination = SyntheticInput::Destination;
    const Destination releaseAt = direction == SwallowDirection::enterRemote ? Destination::local : Destination::remote;
    const Destination pressAt = direction == SwallowDirection::enterRemote ? Destination::remote : Destination::local;
    std::vector<SyntheticInput> plan;
    plan.reserve(held.size() * 2);
    for (const HeldInput& input : sortedByPlanOrder({held.begin(), held.end()})) {
        plan.push_back({input, Kind::up, releaseAt});
        plan.push_back({input, Kind::down, pressAt});
    }
    return plan;
}

std::vector<SyntheticInput> reenablePlan(const HeldInputSet& tracked, const HeldInputSet& physicallyDown) {
    std::vector<HeldInput> stale;
    for (const HeldInput& input : tracked) {
        if (!physicallyDown.contains(input)) stale.push_back(input);
    }
    std::vector<SyntheticInput> plan;
    plan.reserve(stale.size());
    for (const HeldInput& input : sortedByPlanOrder(std::move(stale))) {
        plan.push_back({input, SyntheticInput::Kind::up, SyntheticInput::Destination::local});
    }
    return plan;
}

}  // namespace HeldReconciler

}  // namespace ferrovel
