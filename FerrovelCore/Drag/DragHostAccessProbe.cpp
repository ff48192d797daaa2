#include "FerrovelCore/Drag/DragHostAccessProbe.h"

#include <array>
#include <utility>

namespace ferrovel {

namespace {

using Boundary = DragHostAccessProbe::Boundary;

constexpr std::array<std::pair<Boundary, std::string_view>, 13> kBoundaryNames = {{
    {Boundary::pasteboard, "pasteboard"},
    {Boundary::appKitUI, "appKitUI"},
    {Boundary::input, "input"},
    {Boundary::cursor, "cursor"},
    {Boundary::network, "network"},
    {Boundary::filesystem, "filesystem"},
    {Boundary::keychain, "keychain"},
    {Boundary::preferences, "preferences"},
    {Boundary::notifications, "notifications"},
    {Boundary::powerSession, "powerSession"},
    {Boundary::clock, "clock"},
    {Boundary::entropy, "entropy"},
    {Boundary::subprocess, "subprocess"},
}};

}  // namespace

DragHostAccessProbe::Denied::Denied(Boundary boundary)
    : boundary_(boundary), text_("hostAccess(" + rawValue(boundary) + ")") {}

std::shared_ptr<DragHostAccessProbe> DragHostAccessProbe::make(Mode mode) {
    return std::make_shared<DragHostAccessProbe>(mode);
}

void DragHostAccessProbe::authorize(Boundary boundary) {
    {
        std::lock_guard lock(mutex_);
        journal_.push_back(boundary);
        while (journal_.size() > maximumEntries) journal_.pop_front();
    }
    if (mode_ == Mode::denyAndRecord) throw Denied(boundary);
}

std::vector<Boundary> DragHostAccessProbe::entries() const {
    std::lock_guard lock(mutex_);
    return std::vector<Boundary>(journal_.begin(), journal_.end());
}

std::string DragHostAccessProbe::rawValue(Boundary boundary) {
    for (const auto& [value, name] : kBoundaryNames) {
        if (value == boundary) return std::string(name);
    }
    return "unknown";
}

std::optional<Boundary> DragHostAccessProbe::boundaryFromRaw(std::string_view raw) {
    for (const auto& [value, name] : kBoundaryNames) {
        if (name == raw) return value;
    }
    return std::nullopt;
}

}  // namespace ferrovel
