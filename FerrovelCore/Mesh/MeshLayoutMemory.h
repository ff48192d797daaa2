#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "FerrovelCore/Geometry/Point.h"
#include "FerrovelCore/Mesh/MeshArrangement.h"
#include "FerrovelCore/Mesh/MeshScreenSet.h"

namespace ferrovel {

// Where the screens of each combination the mesh has shown sat on the shared plane: at most 32 layouts,
// the least recently used one evicted. Remembered screens match current ones machine by machine, exactly
// or (inexactly) through isSameScreen. A plain value; its owner serialises every use.
struct MeshLayoutMemory {
    static constexpr size_t capacity = 32;

    struct Entry {
        MeshScreenSet screens;
        std::vector<MeshSeat> seats;  // one per screen of `screens`, in its order, under its exact identity
        uint64_t lastUsed = 0;
        bool operator==(const Entry&) const = default;
    };

    // A remembered layout that fits the current screens.
    struct Candidate {
        Entry entry;
        std::set<MachineID> common;                     // machines of both the entry and the current set
        bool exact = false;                             // every common machine's screens equal exactly
        std::unordered_map<ScreenID, Point> placement;  // current identity -> remembered position
        bool operator==(const Candidate&) const = default;
    };

    // The pairs (current identity, remembered identity) of one machine's screens, and whether they are
    // all exact.
    struct Pairing {
        std::vector<std::pair<ScreenID, ScreenID>> pairs;
        bool exact = false;
    };

    std::vector<Entry> entries;
    uint64_t clock = 0;  // raised by one before every change that stamps an entry

    bool operator==(const MeshLayoutMemory&) const = default;

    // Pairs one machine's current screens with its remembered ones (both in sortKey order): exact partners
    // first, the rest by a maximum matching over isSameScreen built with augmenting paths; absent when the
    // lengths differ or some screen stays unmatched.
    static std::optional<Pairing> pair(const std::vector<ScreenID>& current,
                                       const std::vector<ScreenID>& remembered);

    // The entries that fit `screens`: at least two common machines including every changed one, every
    // common machine paired. Exact first, then more common machines, then more recently used; stable.
    std::vector<Candidate> candidates(const MeshScreenSet& screens, const std::set<MachineID>& changed) const;

    // Remembers where `document` seats the screens of `screens`: appended (evicting the least recently
    // used beyond capacity), or replacing a matching entry in place when `replacing`. True when the memory
    // changed; false when a screen has no seat, a match exists and `replacing` is false, or nothing differs.
    bool record(const MeshScreenSet& screens, const MeshArrangement& document, bool replacing);

    // Marks the entry of exactly these screens as just used; nothing when there is none.
    void touch(const MeshScreenSet& screens);

    // Drops every entry the machine took part in; the clock stays.
    void forget(const MachineID& machine);
};

// JSON: {"entries": [{"screens", "seats", "lastUsed"}...], "clock"}; decoded as stored, without trimming.
void to_json(nlohmann::json& j, const MeshLayoutMemory::Entry& entry);
void from_json(const nlohmann::json& j, MeshLayoutMemory::Entry& entry);
void to_json(nlohmann::json& j, const MeshLayoutMemory& memory);
void from_json(const nlohmann::json& j, MeshLayoutMemory& memory);

}  // namespace ferrovel
