/*
 * Builds one plane from this Mac's displays, fixed at offset zero, and the placements its peers
 * report. compose runs twice over the peers: the first pass decides in machine-ID order who
 * collides, this Mac included, and the second seats the survivors and traces why others were
 * dropped. Both passes apply the same tests for a usable peer, and these must be kept in step, or
 * a peer could be seated without having been judged. composeDegraded calls compose again with more
 * peers when the first attempt gives no plane.
 */
#include "FerrovelCore/Mesh/MeshComposition.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

namespace {

constexpr const char* dash = " \xE2\x80\x94 ";  // " — "

std::vector<Rect> rectsAt(const Machine& machine, Point offset) {
    std::vector<Rect> rects;
    rects.reserve(machine.displays.size());
    for (const Display& d : machine.displays)
        rects.push_back(
            Rect{d.frame.origin.x + offset.x, d.frame.origin.y + offset.y, d.frame.width, d.frame.height});
    return rects;
}

bool overlapEachOther(const std::vector<Rect>& rects) {
    for (size_t i = 0; i < rects.size(); ++i) {
        for (size_t k = i + 1; k < rects.size(); ++k) {
            if (rects[i].intersects(rects[k]))
                return true;
        }
    }
    return false;
}

// The first rectangle of `against` hit, the moving rectangles taken in order.
std::optional<Rect> firstHit(const std::vector<Rect>& moving, const std::vector<Rect>& against) {
    for (const Rect& m : moving) {
        for (const Rect& a : against) {
            if (m.intersects(a))
                return a;
        }
    }
    return std::nullopt;
}

// The peer's position relative to this Mac, both read from the peer's own placement: a peer at
// (3000,0) that puts this Mac at (1000,200) gives (2000,-200). An ID without an entry counts as
// (0,0).
Point authoredOffset(const PeerPlacement& peer, const MachineID& selfID) {
    const auto offsetOf = [&](const MachineID& id) {
        const auto found = peer.placement.offsets.find(id);
        return found == peer.placement.offsets.end() ? Point{0, 0} : found->second;
    };
    const Point p = offsetOf(peer.peerID);
    const Point s = offsetOf(selfID);
    return Point{p.x - s.x, p.y - s.y};
}

bool finite(Point p) {
    return std::isfinite(p.x) && std::isfinite(p.y);
}

std::string traceNumber(double value) {
    // Drops the fraction towards zero, so 12.9 is traced as 12 and -12.9 as -12.
    const double truncated = std::trunc(value);
    // Tested first: converting a NaN, an infinity or a value beyond int64 is undefined.
    if (std::isfinite(truncated) && truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0)
        return std::to_string(static_cast<int64_t>(truncated));
    // Finite but too large for int64: written without decimals. A NaN or an infinity falls through
    // to the plain format below.
    if (std::isfinite(truncated))
        return fmt::format("{:.0f}", truncated);
    return fmt::format("{}", value);
}

void traceDrop(const MachineID& peer, const std::string& reason) {
    DebugTrace::log("arrange", [&] {
        return "compose dropped peer=" + peer.raw + dash + reason;
    });
}

std::string overlapReason(const Rect& hit) {
    return std::string("seat overlaps an already-placed machine at ") + MeshComposition::traceRect(hit) +
           dash + "dropped, everyone else keeps their plane";
}

}  // namespace

std::string MeshComposition::traceRect(const Rect& rect) {
    // A 1440 by 900 rectangle at (0,-200) reads "(0,-200 1440x900)".
    return "(" + traceNumber(rect.origin.x) + "," + traceNumber(rect.origin.y) + " " +
           traceNumber(rect.width) + "x" + traceNumber(rect.height) + ")";
}

std::optional<LayoutPlacement> MeshComposition::compose(const MachineID& selfID, const Machine& selfMachine,
                                                        const std::vector<PeerPlacement>& peers) {
    std::map<MachineID, Machine> machines{{selfID, selfMachine}};
    std::map<MachineID, Point> offsets{{selfID, Point{0, 0}}};
    std::vector<Rect> occupied = rectsAt(selfMachine, Point{0, 0});

    // Pre-pass: who collides, decided in machine-ID order whatever this Mac's view.
    struct Candidate {
        MachineID id;
        bool isSelf;
        std::vector<Rect> rects;
    };
    // This Mac is judged like any other candidate and gets no precedence here, so a lower ID can
    // displace it.
    std::vector<Candidate> candidates{{selfID, true, occupied}};
    for (const PeerPlacement& peer : peers) {
        // Unusable peers are skipped silently in this pass; the second pass meets the same
        // conditions and traces them.
        if (peer.peerID == selfID)
            continue;
        const auto machine = peer.placement.machines.find(peer.peerID);
        if (machine == peer.placement.machines.end())
            continue;
        const Point offset = authoredOffset(peer, selfID);
        if (!finite(offset))
            continue;
        std::vector<Rect> rects = rectsAt(machine->second, offset);
        // A peer whose own displays overlap is left out before the collision pass, so it cannot
        // push anyone else off the plane.
        if (overlapEachOther(rects))
            continue;
        candidates.push_back(Candidate{peer.peerID, false, std::move(rects)});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.id < b.id; });
    std::vector<Rect> placed;
    bool selfDropped = false;
    std::map<MachineID, Rect> dropped;
    for (const Candidate& candidate : candidates) {
        // A dropped candidate's rectangles do not join the placed ones, so it blocks nobody. If B
        // overlaps both A and C, while A and C are clear of each other, A is placed, B is dropped
        // and C is placed.
        if (const std::optional<Rect> hit = firstHit(candidate.rects, placed)) {
            if (candidate.isSelf)
                selfDropped = true;
            else
                dropped.emplace(candidate.id, *hit);  // the first record of an ID stays
            continue;
        }
        placed.insert(placed.end(), candidate.rects.begin(), candidate.rects.end());
    }
    // Without its own seat this Mac has no plane to offer, so the result is absent even if peers
    // were placed.
    if (selfDropped) {
        traceDrop(selfID,
                  std::string("THIS MAC's seat overlaps a lower-id machine already seated") + dash +
                      "composing nothing; every other Mac has already dropped us, and only we go inert");
        return std::nullopt;
    }

    // Pointers into the caller's list avoid copying the placements; they are used only within this
    // call.
    std::vector<const PeerPlacement*> ordered;
    for (const PeerPlacement& peer : peers)
        ordered.push_back(&peer);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const PeerPlacement* a, const PeerPlacement* b) { return a->peerID < b->peerID; });
    for (const PeerPlacement* peer : ordered) {
        if (peer->peerID == selfID) {
            traceDrop(peer->peerID, "claims this Mac's own machine id");
            continue;
        }
        const auto machine = peer->placement.machines.find(peer->peerID);
        if (machine == peer->placement.machines.end()) {
            traceDrop(peer->peerID, "its placement carries no machine for it");
            continue;
        }
        const Point offset = authoredOffset(*peer, selfID);
        if (!finite(offset)) {
            traceDrop(peer->peerID, "non-finite authored offset");
            continue;
        }
        std::vector<Rect> rects = rectsAt(machine->second, offset);
        if (overlapEachOther(rects)) {
            traceDrop(peer->peerID, "its own displays overlap each other");
            continue;
        }
        // Applies the decision of the first pass; the traced rectangle is the one that was hit
        // there.
        if (const auto drop = dropped.find(peer->peerID); drop != dropped.end()) {
            traceDrop(peer->peerID, overlapReason(drop->second));
            continue;
        }
        // The occupied list starts with this Mac's own displays and grows with each peer seated.
        if (const std::optional<Rect> hit = firstHit(rects, occupied)) {
            traceDrop(peer->peerID, overlapReason(*hit));
            continue;
        }
        machines.insert_or_assign(peer->peerID, machine->second);
        offsets.insert_or_assign(peer->peerID, offset);
        occupied.insert(occupied.end(), rects.begin(), rects.end());
    }

    LayoutPlacement plane{std::move(machines), std::move(offsets), {}};
    // The finished plane is accepted or refused as a whole: when validation fails, no peer is
    // removed to try again.
    if (!plane.validated(64, 100000.0, true))
        return std::nullopt;
    return plane;
}

std::optional<LayoutPlacement> MeshComposition::composeDegraded(
    const MachineID& selfID, const Machine& selfMachine, const std::vector<PeerPlacement>& connectedPeers,
    const std::vector<PeerPlacement>& geometryPeers) {
    // A plane from the connected peers alone is returned at once, without the geometry peers being
    // considered.
    if (auto plane = compose(selfID, selfMachine, connectedPeers))
        return plane;
    // Without geometry peers the second attempt would repeat the first, and a single peer in total
    // is not enough: none connected and one geometry peer gives nothing, one of each goes on.
    if (geometryPeers.empty() || connectedPeers.size() + geometryPeers.size() < 2)
        return std::nullopt;
    std::vector<PeerPlacement> all = connectedPeers;
    all.insert(all.end(), geometryPeers.begin(), geometryPeers.end());
    // More peers can bring a plane back. If this Mac is C and was dropped for overlapping B,
    // adding an A that overlaps B but not C drops B instead, and C keeps its seat.
    return compose(selfID, selfMachine, all);
}

}  // namespace ferrovel
