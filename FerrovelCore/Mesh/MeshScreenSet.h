#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "FerrovelCore/Mesh/ScreenID.h"

namespace ferrovel {

// The screens present in the mesh at one moment, grouped by Mac, with an order-independent 16-character
// key that names the combination (the layout memory remembers placements under it).
class MeshScreenSet {
public:
    MeshScreenSet() = default;
    // Drops exact duplicates (screens that are only isSameScreen both stay), groups by Mac and sorts each
    // group by sortKey.
    explicit MeshScreenSet(const std::vector<ScreenID>& screens);

    // Each Mac's screens; a Mac without screens has no entry.
    const std::map<MachineID, std::vector<ScreenID>>& byMachine() const { return byMachine_; }

    // Every screen of every Mac, ascending by sortKey.
    std::vector<ScreenID> screens() const;
    std::set<MachineID> machines() const;
    // That Mac's screens, or an empty list.
    const std::vector<ScreenID>& operator[](const MachineID& machine) const;
    bool isEmpty() const { return byMachine_.empty(); }

    // The first 16 hex digits of MeshHash::hex16 over the sort keys of `screens`, joined by line feeds.
    std::string key() const;

    // The Macs present in both sets whose screen lists differ; a Mac on one side only is not reported.
    std::set<MachineID> changedMachines(const MeshScreenSet& other) const;

    bool operator==(const MeshScreenSet&) const = default;

private:
    std::map<MachineID, std::vector<ScreenID>> byMachine_;
};

// JSON: a bare array of ScreenID objects (`screens`), rebuilt through the constructor on decoding.
void to_json(nlohmann::json& j, const MeshScreenSet& set);
void from_json(const nlohmann::json& j, MeshScreenSet& set);

}  // namespace ferrovel
