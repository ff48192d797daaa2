#pragma once
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/AppKit/Pasteboard.h"

namespace ferrovel {

// Questions about the pasteboard, and a save and restore of its whole content, for copy-on-select.
// Main queue only.
struct PasteboardTextProbe {
    using Snapshot = std::vector<std::pair<std::string, platform::PasteboardBytes>>;

    std::shared_ptr<platform::SystemPasteboard> pb;

    bool hasConcealedMarker() const;
    bool hasFileURLType() const;
    // Every type with its data, in order; empty for an empty pasteboard. None while this system's
    // lazy files are on it: reading them would pull them.
    std::optional<Snapshot> snapshot() const;
    // Puts a snapshot back as one item; an empty one leaves the pasteboard empty, none does nothing.
    void restore(const std::optional<Snapshot>& snapshot) const;

    static const std::set<std::string>& fileURLTypes();
};

}  // namespace ferrovel
