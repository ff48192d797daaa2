#include "FerrovelCore/Mesh/MeshLayoutMemory.h"

#include <algorithm>
#include <functional>

#include "FerrovelCore/Mesh/MeshJSON.h"

namespace ferrovel {

std::optional<MeshLayoutMemory::Pairing> MeshLayoutMemory::pair(const std::vector<ScreenID>& current,
                                                                const std::vector<ScreenID>& remembered) {
    if (current.size() != remembered.size())
        return std::nullopt;
    Pairing result;
    if (current == remembered) {
        for (const ScreenID& s : current)
            result.pairs.emplace_back(s, s);
        result.exact = true;
        return result;
    }
    std::vector<bool> taken(remembered.size(), false);
    std::vector<ScreenID> unmatched;  // U, in current order
    for (const ScreenID& c : current) {
        bool found = false;
        for (size_t i = 0; i < remembered.size(); ++i) {
            if (!taken[i] && remembered[i] == c) {
                taken[i] = true;
                result.pairs.emplace_back(c, remembered[i]);
                found = true;
                break;
            }
        }
        if (!found)
            unmatched.push_back(c);
    }
    std::vector<ScreenID> left;  // L, in remembered order
    for (size_t i = 0; i < remembered.size(); ++i) {
        if (!taken[i])
            left.push_back(remembered[i]);
    }

    std::vector<int> owner(left.size(), -1);  // which current screen of U holds each remembered one
    std::function<bool(size_t, std::vector<bool>&)> assign = [&](size_t u, std::vector<bool>& visited) {
        std::vector<size_t> options;
        for (size_t l = 0; l < left.size(); ++l) {
            if (left[l].isSameScreen(unmatched[u]))
                options.push_back(l);
        }
        for (size_t l : options) {
            if (owner[l] < 0) {
                owner[l] = static_cast<int>(u);
                return true;
            }
        }
        for (size_t l : options) {
            if (visited[l])
                continue;
            visited[l] = true;
            if (assign(static_cast<size_t>(owner[l]), visited)) {
                owner[l] = static_cast<int>(u);
                return true;
            }
        }
        return false;
    };
    for (size_t u = 0; u < unmatched.size(); ++u) {
        std::vector<bool> visited(left.size(), false);
        if (!assign(u, visited))
            return std::nullopt;
    }
    for (size_t u = 0; u < unmatched.size(); ++u) {
        for (size_t l = 0; l < left.size(); ++l) {
            if (owner[l] == static_cast<int>(u))
                result.pairs.emplace_back(unmatched[u], left[l]);
        }
    }
    result.exact = false;
    return result;
}

std::vector<MeshLayoutMemory::Candidate> MeshLayoutMemory::candidates(
    const MeshScreenSet& screens, const std::set<MachineID>& changed) const {
    std::vector<Candidate> result;
    const std::set<MachineID> present = screens.machines();
    for (const Entry& entry : entries) {
        Candidate candidate;
        for (const MachineID& m : entry.screens.machines()) {
            if (present.count(m))
                candidate.common.insert(m);
        }
        if (candidate.common.size() < 2)
            continue;
        if (!std::includes(candidate.common.begin(), candidate.common.end(), changed.begin(), changed.end()))
            continue;
        bool ok = true;
        candidate.exact = true;
        for (const MachineID& machine : candidate.common) {
            const std::optional<Pairing> pairing = pair(screens[machine], entry.screens[machine]);
            if (!pairing) {
                ok = false;
                break;
            }
            candidate.exact = candidate.exact && pairing->exact;
            for (const auto& [currentScreen, rememberedScreen] : pairing->pairs) {
                const auto seat =
                    std::find_if(entry.seats.begin(), entry.seats.end(),
                                 [&](const MeshSeat& s) { return s.screen == rememberedScreen; });
                if (seat == entry.seats.end()) {
                    ok = false;
                    break;
                }
                candidate.placement[currentScreen] = Point{seat->x, seat->y};
            }
            if (!ok)
                break;
        }
        if (!ok)
            continue;
        candidate.entry = entry;
        result.push_back(std::move(candidate));
    }
    std::stable_sort(result.begin(), result.end(), [](const Candidate& a, const Candidate& b) {
        if (a.exact != b.exact)
            return a.exact;
        if (a.common.size() != b.common.size())
            return a.common.size() > b.common.size();
        return a.entry.lastUsed > b.entry.lastUsed;
    });
    return result;
}

bool MeshLayoutMemory::record(const MeshScreenSet& screens, const MeshArrangement& document, bool replacing) {
    std::vector<MeshSeat> seats;
    for (const ScreenID& screen : screens.screens()) {
        const std::optional<Point> at = document.seat(screen);
        if (!at)
            return false;
        seats.push_back(MeshSeat{screen, at->x, at->y});
    }
    const std::set<MachineID> machines = screens.machines();
    const auto matches = [&](const Entry& entry) {
        if (entry.screens.machines() != machines)
            return false;
        for (const MachineID& m : machines) {
            if (!pair(screens[m], entry.screens[m]))
                return false;
        }
        return true;
    };
    const auto match = std::find_if(entries.begin(), entries.end(), matches);
    if (match != entries.end()) {
        if (!replacing)
            return false;
        if (match->screens == screens && match->seats == seats)
            return false;
        ++clock;
        *match = Entry{screens, std::move(seats), clock};
        return true;
    }
    ++clock;
    entries.push_back(Entry{screens, std::move(seats), clock});
    if (entries.size() > capacity) {
        const auto oldest =
            std::min_element(entries.begin(), entries.end(),
                             [](const Entry& a, const Entry& b) { return a.lastUsed < b.lastUsed; });
        entries.erase(oldest);
    }
    return true;
}

void MeshLayoutMemory::touch(const MeshScreenSet& screens) {
    const auto found =
        std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.screens == screens; });
    if (found == entries.end())
        return;
    ++clock;
    found->lastUsed = clock;
}

void MeshLayoutMemory::forget(const MachineID& machine) {
    std::erase_if(entries, [&](const Entry& e) { return e.screens.machines().count(machine) > 0; });
}

void to_json(nlohmann::json& j, const MeshLayoutMemory::Entry& entry) {
    j = nlohmann::json{{"screens", entry.screens}, {"seats", entry.seats}, {"lastUsed", entry.lastUsed}};
}

void from_json(const nlohmann::json& j, MeshLayoutMemory::Entry& entry) {
    MeshLayoutMemory::Entry decoded;
    meshjson::member(j, "screens").get_to(decoded.screens);
    const nlohmann::json& seats = meshjson::member(j, "seats");
    if (!seats.is_array())
        throw nlohmann::json::type_error::create(302, "seats must be an array", &seats);
    decoded.seats = seats.get<std::vector<MeshSeat>>();
    decoded.lastUsed = meshjson::requiredUnsigned(j, "lastUsed");
    entry = std::move(decoded);
}

void to_json(nlohmann::json& j, const MeshLayoutMemory& memory) {
    j = nlohmann::json{{"entries", memory.entries}, {"clock", memory.clock}};
}

void from_json(const nlohmann::json& j, MeshLayoutMemory& memory) {
    MeshLayoutMemory decoded;
    const nlohmann::json& entries = meshjson::member(j, "entries");
    if (!entries.is_array())
        throw nlohmann::json::type_error::create(302, "entries must be an array", &entries);
    decoded.entries = entries.get<std::vector<MeshLayoutMemory::Entry>>();
    decoded.clock = meshjson::requiredUnsigned(j, "clock");
    memory = std::move(decoded);
}

}  // namespace ferrovel
