/*
 * Holds connections in arrival order, each with its queue, session ID and key role, until they are
 * taken by session, by ID or all at once. Whatever leaves the list is moved out to the caller.
 */
#include "FerrovelNet/Session/EarlyReliableInput.h"

#include <algorithm>
#include <utility>

namespace ferrovel {

EarlyReliableInput::HoldOutcome EarlyReliableInput::hold(std::shared_ptr<platform::Connection> connection,
                                                         std::shared_ptr<platform::DispatchQueue> queue,
                                                         uint64_t sessionID, PeerKeyRole keyRole) {
    HoldOutcome outcome;
    // Makes room before adding, oldest first, so the new entry is never the one evicted.
    while (held.size() >= maxHeld) {
        outcome.evicted.push_back(std::move(held.front()));
        held.erase(held.begin());
    }
    outcome.id = nextID++;
    held.push_back(Held{outcome.id, std::move(connection), std::move(queue), sessionID, keyRole});
    return outcome;
}

std::vector<EarlyReliableInput::Held> EarlyReliableInput::takeFor(uint64_t sessionID) {
    std::vector<Held> taken;
    // Other sessions' entries move to the front and both groups keep their order: from sessions 1,
    // 2, 1, taking 1 leaves 2.
    auto kept = std::stable_partition(held.begin(), held.end(),
                                      [&](const Held& entry) { return entry.sessionID != sessionID; });
    std::move(kept, held.end(), std::back_inserter(taken));
    held.erase(kept, held.end());
    return taken;
}

std::vector<EarlyReliableInput::Held> EarlyReliableInput::expire(uint64_t id) {
    std::vector<Held> taken;
    auto found = std::find_if(held.begin(), held.end(), [&](const Held& entry) { return entry.id == id; });
    // An entry already taken or evicted gives an empty result.
    if (found == held.end())
        return taken;
    taken.push_back(std::move(*found));
    held.erase(found);
    return taken;
}

std::vector<EarlyReliableInput::Held> EarlyReliableInput::takeAll() {
    return std::exchange(held, {});
}

}  // namespace ferrovel
