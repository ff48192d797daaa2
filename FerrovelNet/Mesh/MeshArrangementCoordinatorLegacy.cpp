// The older forms of the arrangement: pairwise arrangements from peers that do not take the mesh form,
// and the per-desk documents an older version stored.
#include <algorithm>
#include <limits>
#include <map>

#include "FerrovelCore/Mesh/MeshMigration.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelNet/Mesh/MeshArrangementCoordinator.h"

namespace ferrovel {

namespace {

// Turns arrangements in older forms into local commits of the mesh document. A pairwise
// arrangement first passes a revision gate kept per peer, then moves the seats the document
// already has or, when the peer has no seat there or sent no origin of its own, becomes a fresh
// list of seats. Stored per-desk documents are merged instead, and only while no mesh document
// exists. Both routes change the document through commitLocal, which decides under the same lock_,
// so state is read or marked in short locked blocks that end before the commit.
constexpr const char* traceCategory = "arrange";

// The first origin of the screen's machine with the screen's display ID.
const WireDisplayVirtualOrigin* legacyOrigin(const std::vector<WireDisplayVirtualOrigin>& origins,
                                             const ScreenID& screen, std::optional<uint32_t> displayID) {
    // Null sends the callers to their fallbacks, which pair a lone screen with a lone origin or
    // move a machine's seats together.
    if (!displayID)
        return nullptr;
    for (const WireDisplayVirtualOrigin& origin : origins) {
        // The machine is compared too, because display IDs are numbered by each Mac on its own and
        // two Macs can use the same one.
        if (origin.machineID == screen.machine.raw && origin.displayID == *displayID)
            return &origin;
    }
    return nullptr;
}

}  // namespace

MeshArrangementCoordinator::Effect MeshArrangementCoordinator::receiveLegacy(
    const std::vector<WireDisplayVirtualOrigin>& origins, uint64_t revision, const std::string& /*editor*/,
    const std::string& from, const std::unordered_map<ScreenID, uint32_t>& displayIDs) {
    {
        std::lock_guard guard(lock_);
        const auto watermark = state_.legacyWatermarks.find(from);
        // With no watermark yet, revision 5 passes; after that 5 or 4 is dropped and 6 passes.
        const bool accept =
            watermark != state_.legacyWatermarks.end() ? watermark->second < revision : revision != 0;
        if (!accept)
            return Effect::none();
        // Written under the same lock as the test, so a second delivery of this revision on
        // another thread is dropped instead of being merged twice.
        state_.legacyWatermarks[from] = revision;
    }
    return mergeLegacyArrangement(origins, from, displayIDs);
}

MeshArrangementCoordinator::Effect MeshArrangementCoordinator::mergeLegacyArrangement(
    const std::vector<WireDisplayVirtualOrigin>& origins, const std::string& from,
    const std::unordered_map<ScreenID, uint32_t>& displayIDs) {
    // Stays empty without a document, which leaves the anchor null and leads to the seeding path
    // below.
    std::vector<MeshSeat> seats;
    {
        std::lock_guard guard(lock_);
        if (state_.current)
            seats = state_.current->seats();
    }
    // Points into `seats`, which therefore must not be changed or resized from here on; the new
    // positions go into a copy.
    const MeshSeat* anchor = nullptr;
    double minSeatX = std::numeric_limits<double>::infinity(), minSeatY = minSeatX;
    for (const MeshSeat& seat : seats) {
        if (seat.screen.machine.raw != from)
            continue;
        if (!anchor || seat.screen.sortKey() < anchor->screen.sortKey())
            anchor = &seat;
        minSeatX = std::min(minSeatX, seat.x);
        minSeatY = std::min(minSeatY, seat.y);
    }
    double minOriginX = std::numeric_limits<double>::infinity(), minOriginY = minOriginX;
    bool peerHasOrigins = false;
    for (const WireDisplayVirtualOrigin& origin : origins) {
        if (origin.machineID != from)
            continue;
        peerHasOrigins = true;
        minOriginX = std::min(minOriginX, static_cast<double>(origin.x));
        minOriginY = std::min(minOriginY, static_cast<double>(origin.y));
    }
    // Past this check the peer has at least one seat and one origin, so the four minima are finite
    // and can be subtracted.
    if (!anchor || !peerHasOrigins)
        return seedFromLegacyOrigins(origins, displayIDs);

    // The sender's origins use its own zero point, and this offset carries them onto the
    // document's plane. By default it lines up the top-left corner of the peer's origins with that
    // of its seats.
    Point translation{minSeatX - minOriginX, minSeatY - minOriginY};
    // A match on the anchor screen is more exact than the corners and replaces them. With the
    // anchor seated at (1000, 200) and its origin at (0, 0), the translation is (1000, 200); an
    // origin at (-1440, 0) then lands at (-440, 200), and the anchor itself stays put.
    if (const auto* origin = legacyOrigin(origins, anchor->screen, displayIDFor(anchor->screen, displayIDs)))
        translation = Point{anchor->x - origin->x, anchor->y - origin->y};

    std::map<std::string, std::vector<size_t>> seatsByMachine;
    for (size_t i = 0; i < seats.size(); ++i)
        seatsByMachine[seats[i].screen.machine.raw].push_back(i);
    // Displacements are measured from the old positions in `seats` while the new ones are written
    // here.
    std::vector<MeshSeat> rewritten = seats;
    for (const auto& [machine, indices] : seatsByMachine) {
        std::vector<const WireDisplayVirtualOrigin*> own;
        for (const WireDisplayVirtualOrigin& origin : origins) {
            if (origin.machineID == machine)
                own.push_back(&origin);
        }
        // A machine the arrangement does not mention keeps its seats as they are.
        if (own.empty())
            continue;
        std::map<size_t, Point> matched;
        for (size_t i : indices) {
            if (const auto* origin =
                    legacyOrigin(origins, seats[i].screen, displayIDFor(seats[i].screen, displayIDs)))
                matched[i] = Point{origin->x + translation.x, origin->y + translation.y};
        }
        // One seat and one origin of the same machine are taken to belong together even when the
        // display ID finds no match.
        if (matched.empty() && indices.size() == 1 && own.size() == 1)
            matched[indices.front()] = Point{own.front()->x + translation.x, own.front()->y + translation.y};
        Point displacement;
        if (!matched.empty()) {
            // The map is ordered by index, so the matched seat that comes first in the document
            // sets the shift for the machine's unmatched ones, which keep their distance from it.
            const auto& [index, position] = *matched.begin();
            displacement = Point{position.x - seats[index].x, position.y - seats[index].y};
        } else {
            // With nothing matched, the machine moves as a block until its top-left corner meets
            // that of its translated origins. If those start at (1000, 200) and the seats at (900,
            // 200), every seat moves by (100, 0).
            double ox = std::numeric_limits<double>::infinity(), oy = ox, sx = ox, sy = ox;
            for (const auto* origin : own) {
                ox = std::min(ox, static_cast<double>(origin->x));
                oy = std::min(oy, static_cast<double>(origin->y));
            }
            for (size_t i : indices) {
                sx = std::min(sx, seats[i].x);
                sy = std::min(sy, seats[i].y);
            }
            displacement = Point{ox + translation.x - sx, oy + translation.y - sy};
        }
        for (size_t i : indices) {
            if (const auto found = matched.find(i); found != matched.end()) {
                rewritten[i].x = found->second.x;
                rewritten[i].y = found->second.y;
            } else {
                rewritten[i].x = seats[i].x + displacement.x;
                rewritten[i].y = seats[i].y + displacement.y;
            }
        }
    }
    // A refused commit yields no effect, so nothing is sent.
    return commitLocal(rewritten).effect();
}

MeshArrangementCoordinator::Effect MeshArrangementCoordinator::seedFromLegacyOrigins(
    const std::vector<WireDisplayVirtualOrigin>& origins,
    const std::unordered_map<ScreenID, uint32_t>& displayIDs) {
    // Only measurable screens can get a seat here, and the current document's seats are not read.
    std::map<std::string, std::vector<ScreenID>> screensByMachine;
    {
        std::lock_guard guard(lock_);
        for (const auto& [screen, size] : state_.sizes)
            screensByMachine[screen.machine.raw].push_back(screen);
    }
    std::vector<MeshSeat> seats;
    for (auto& [machine, screens] : screensByMachine) {
        std::sort(screens.begin(), screens.end(),
                  [](const ScreenID& a, const ScreenID& b) { return a.sortKey() < b.sortKey(); });
        std::vector<const WireDisplayVirtualOrigin*> own;
        for (const WireDisplayVirtualOrigin& origin : origins) {
            if (origin.machineID == machine)
                own.push_back(&origin);
        }
        if (own.empty())
            continue;
        for (const ScreenID& screen : screens) {
            // Origins are used untranslated: the sender's zero point becomes that of the new
            // document.
            if (const auto* origin = legacyOrigin(origins, screen, displayIDFor(screen, displayIDs)))
                seats.push_back(
                    MeshSeat{screen, static_cast<double>(origin->x), static_cast<double>(origin->y)});
            else if (screens.size() == 1 && own.size() == 1)
                seats.push_back(MeshSeat{screen, static_cast<double>(own.front()->x),
                                         static_cast<double>(own.front()->y)});
        }
    }
    if (seats.empty())
        return Effect::none();
    return commitLocal(seats).effect();
}

MeshArrangementCoordinator::Effect MeshArrangementCoordinator::migrateLegacyDocumentsIfNeeded() {
    {
        std::lock_guard guard(lock_);
        if (state_.didMigrateLegacy)
            return Effect::none();
    }
    // Read after the lock is released, like the other store calls here.
    const std::vector<MeshArrangement> legacy = store_->legacyDocuments();
    // The flag is still unset at this point, so a later call looks in the store again.
    if (legacy.empty())
        return Effect::none();
    {
        std::lock_guard guard(lock_);
        state_.didMigrateLegacy = true;
    }
    // The stored document is checked besides the current one, since it may exist on disk without
    // having been applied yet.
    const bool storedExists = store_->load().has_value();
    bool currentExists = false;
    {
        std::lock_guard guard(lock_);
        currentExists = state_.current.has_value();
        // Raising highestSeen makes the merged document's revision higher than those it came from:
        // with documents at 3 and 7, the commit is stamped above 7. A revision beyond the ceiling
        // is left out, because counting it would make the commit refuse its own new revision.
        if (!storedExists && !currentExists) {
            for (const MeshArrangement& document : legacy) {
                if (document.stamp.revision <= MeshStamp::revisionCeiling)
                    state_.highestSeen = std::max(state_.highestSeen, document.stamp.revision);
            }
        }
    }
    if (storedExists || currentExists) {
        store_->clearLegacyDocuments();
        DebugTrace::log(traceCategory, [&] {
            return "legacy merge skipped \xE2\x80\x94 a layout already exists; dropped " +
                   std::to_string(legacy.size()) + " per-desk documents";
        });
        return Effect::none();
    }
    const std::vector<MeshSeat> merged = MeshMigration::merge(legacy);
    const CommitOutcome outcome = merged.empty() ? CommitOutcome::refusedInvalid() : commitLocal(merged);
    // Cleared after a refusal as well, so the same documents are not tried again at the next
    // launch.
    store_->clearLegacyDocuments();
    // didSeed stays false here, which leaves seedIfNeeded free to make the first document.
    if (!outcome.isCommitted()) {
        DebugTrace::log(traceCategory, [&] {
            return "legacy merge REFUSED from " + std::to_string(legacy.size()) + " documents, " +
                   std::to_string(merged.size()) + " seats \xE2\x80\x94 seeding instead";
        });
        return Effect::none();
    }
    {
        std::lock_guard guard(lock_);
        state_.didSeed = true;
        state_.seedEditor = selfMachineID_;
        state_.seedTookInOthers = std::any_of(merged.begin(), merged.end(), [&](const MeshSeat& seat) {
            return seat.screen.machine.raw != selfMachineID_;
        });
    }
    // A committed outcome carries a broadcast, so the document pointer read for the trace is not
    // null.
    const Effect effect = outcome.effect();
    DebugTrace::log(traceCategory, [&] {
        return "legacy merge from " + std::to_string(legacy.size()) + " documents \xE2\x86\x92 " +
               documentSummary(*effect.document());
    });
    return effect;
}

}  // namespace ferrovel
