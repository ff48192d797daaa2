#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "FerrovelCore/Drag/DragSessionID.h"

namespace ferrovel {

// How a drop that crossed from another Mac ended, or a short notice shown in its place.
struct CrossedDropEnd {
    struct Reason {
        enum class Kind : uint8_t { notice, cancelledByUser, transferFailed, nothingAccepted };
        Kind kind = Kind::notice;
        std::string text;  // notice only: the sentence shown

        bool operator==(const Reason&) const = default;
        static Reason notice(std::string text) { return {Kind::notice, std::move(text)}; }
        static Reason cancelledByUser() { return {Kind::cancelledByUser, {}}; }
        static Reason transferFailed() { return {Kind::transferFailed, {}}; }
        static Reason nothingAccepted() { return {Kind::nothingAccepted, {}}; }
    };

    Reason reason;
    std::string name;  // the first item's display name (empty for a notice)
    int64_t fileCount = 0;
    std::optional<DragSessionID> gestureID;

    bool operator==(const CrossedDropEnd&) const = default;
};

}  // namespace ferrovel
