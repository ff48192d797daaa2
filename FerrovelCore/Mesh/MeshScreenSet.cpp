#include "FerrovelCore/Mesh/MeshScreenSet.h"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "FerrovelCore/Mesh/MeshArrangement.h"

namespace ferrovel {

namespace {

void sortByKey(std::vector<ScreenID>& screens) {
    std::sort(screens.begin(), screens.end(),
              [](const ScreenID& a, const ScreenID& b) { return a.sortKey() < b.sortKey(); });
}

}  // namespace

MeshScreenSet::MeshScreenSet(const std::vector<ScreenID>& screens) {
    std::unordered_set<ScreenID> seen;
    for (const ScreenID& screen : screens) {
        if (seen.insert(screen).second)
            byMachine_[screen.machine].push_back(screen);
    }
    for (auto& [machine, list] : byMachine_)
        sortByKey(list);
}

std::vector<ScreenID> MeshScreenSet::screens() const {
    std::vector<ScreenID> all;
    for (const auto& [machine, list] : byMachine_)
        all.insert(all.end(), list.begin(), list.end());
    sortByKey(all);
    return all;
}

std::set<MachineID> MeshScreenSet::machines() const {
    std::set<MachineID> result;
    for (const auto& [machine, list] : byMachine_)
        result.insert(machine);
    return result;
}

const std::vector<ScreenID>& MeshScreenSet::operator[](const MachineID& machine) const {
    static const std::vector<ScreenID> none;
    const auto found = byMachine_.find(machine);
    return found == byMachine_.end() ? none : found->second;
}

std::string MeshScreenSet::key() const {
    std::string text;
    bool first = true;
    for (const ScreenID& screen : screens()) {
        if (!first)
            text += '\n';
        first = false;
        text += screen.sortKey();
    }
    return MeshHash::hex16(text).substr(0, 16);
}

std::set<MachineID> MeshScreenSet::changedMachines(const MeshScreenSet& other) const {
    std::set<MachineID> changed;
    for (const auto& [machine, list] : byMachine_) {
        const auto theirs = other.byMachine_.find(machine);
        if (theirs != other.byMachine_.end() && theirs->second != list)
            changed.insert(machine);
    }
    return changed;
}

void to_json(nlohmann::json& j, const MeshScreenSet& set) {
    j = set.screens();
}

void from_json(const nlohmann::json& j, MeshScreenSet& set) {
    if (!j.is_array())
        throw nlohmann::json::type_error::create(302, "a screen set must be an array of screens", &j);
    set = MeshScreenSet(j.get<std::vector<ScreenID>>());
}

}  // namespace ferrovel
