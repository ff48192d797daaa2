/*
 * Builds a fixed arrangement of four machines and drives an edge-crossing engine through it on a
 * clock the test moves by hand. The placement goes into a router, the router into the engine, and
 * the rig passes its current time with each move, so dwells and timeouts depend on no real
 * waiting. The printing overloads at the end turn points and engine actions into readable text
 * when an expectation fails.
 */
#pragma once
// A small arrangement and engine wrapper shared by the edge-crossing engine tests.
#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "FerrovelNet/EdgeCrossing/EdgeCrossingEngine.h"

namespace ferrovel::edgetest {

using Engine = EdgeCrossingEngine;
using Action = EdgeCrossingEngine::Action;
using Actions = std::vector<Action>;
using Resolution = EdgeCrossingEngine::ForwardResolution;
using Rung = EdgeCrossingEngine::ReturnLadderRung;

inline const MachineID self{"aaaa-self"};
inline const MachineID peer{"bbbb-peer"};
inline const MachineID third{"cccc-third"};
inline const MachineID fourth{"dddd-fourth"};

// Nanoseconds in one millisecond, so 120 * ms is 120,000,000.
inline constexpr uint64_t ms = 1'000'000;

// The driver's defaults.
inline Engine::Config defaults() {
    Engine::Config c;
    c.gate.dwellNanos = 120 * ms;
    c.confirmTimeoutNanos = 200 * ms;
    c.returnCrossGraceNanos = 300 * ms;
    c.retreatDistance = 12;
    c.returnDistance = 30;
    c.returnDwellNanos = 120 * ms;
    c.edgeFunnelingEnabled = true;
    return c;
}

// This Mac 1440x900 at the origin; the peer's 1920x1080 to its right (x 1440..3360); a third Mac
// 1440x900 above this one (y -900..0); a fourth 1000x1000 to the right of the peer (x 3360..4360).
// The peer has a second display below its first (y 1080..2160) to check moves between displays.
inline LayoutPlacement placement() {
    // Display rectangles are x, y, width, height in their own machine's coordinates, and the
    // offset shifts them into the shared plane: the peer's x 0..1920 becomes 1440..3360. The peer
    // is 1080 tall and this Mac 900, so the peer's y 900..1080 has no display of this Mac beside
    // it.
    LayoutPlacement p;
    p.machines[self] = Machine{self, {Display{DisplayID(1), Rect{0, 0, 1440, 900}, 2.0}}};
    p.machines[peer] = Machine{peer,
                               {Display{DisplayID(1), Rect{0, 0, 1920, 1080}, 2.0},
                                Display{DisplayID(2), Rect{0, 1080, 1920, 1080}, 2.0}}};
    p.machines[third] = Machine{third, {Display{DisplayID(1), Rect{0, 0, 1440, 900}, 2.0}}};
    p.machines[fourth] = Machine{fourth, {Display{DisplayID(1), Rect{0, 0, 1000, 1000}, 2.0}}};
    // This Mac gets no offset entry; the others are placed relative to it.
    p.offsets[peer] = Point{1440, 0};
    p.offsets[third] = Point{0, -900};
    p.offsets[fourth] = Point{3360, 0};
    return p;
}

inline Action feed(const MachineID& m, ControlInput input) {
    return Action::feed(m, std::move(input));
}
inline Action approach(const MachineID& m) {
    return Action::feed(m, ControlInput::edgeApproach());
}

struct Rig {
    Engine engine;
    // Moves only through advance(), so consecutive moves without it carry the same timestamp.
    uint64_t now = 10'000 * ms;

    explicit Rig(Engine::Config config = defaults(), bool suppress = false, Point start = {700, 450})
        : engine(EdgeRouter(self, placement(), start), config, suppress) {}

    // The point and the delta are separate because a pointer pinned at an edge stays put while the
    // delta still carries the push.
    Actions local(Point absolute, double dx, double dy, bool drag = false,
                  std::optional<uint64_t> generation = std::nullopt) {
        return engine.onLocalMove(absolute, dx, dy, now, drag, generation);
    }
    Actions remote(double dx, double dy, bool drag = false,
                   std::optional<uint64_t> generation = std::nullopt) {
        return engine.onRemoteMove(dx, dy, now, drag, generation);
    }
    void advance(uint64_t nanos) { now += nanos; }
    std::string resolution() const {
        return engine.lastForwardResolution() ? engine.lastForwardResolution()->rawValue() : "";
    }
    std::string rung() const { return engine.lastReturnRung() ? engine.lastReturnRung()->rawValue() : ""; }

    // Pushes at this Mac's right edge until the dwell passes and the pointer crosses to the peer at
    // y; the peer then confirms.
    Actions crossToPeer(double y = 450) {
        // Brings the pointer to the last column, x 1439 of 0..1439, without pushing.
        local({1439, y}, 0, 0);
        local({1439, y}, 5, 0);
        // The second push comes exactly one dwell after the first, 120 ms with the defaults, and
        // the clock stays advanced for the caller.
        advance(engine.config().gate.dwellNanos);
        Actions actions = local({1439, y}, 5, 0);
        // Confirms at the same instant as the crossing, so none of the confirm timeout has run.
        // The returned actions are those of the second push alone.
        engine.onEffect(ControlEffect::enterRemote(), peer, now);
        return actions;
    }
};

}  // namespace ferrovel::edgetest

namespace ferrovel {
// GoogleTest finds these overloads by argument-dependent lookup, so they belong in the namespace
// of the printed types, not in edgetest.
inline void PrintTo(const Point& p, std::ostream* os) {
    *os << "(" << p.x << ", " << p.y << ")";
}
inline void PrintTo(const EdgeCrossingEngine::Action& a, std::ostream* os) {
    // There is no default case: a kind without a case here would print nothing.
    switch (a.kind()) {
        case EdgeCrossingEngine::Action::Kind::feed: {
            const auto& f = std::get<EdgeCrossingEngine::Action::Feed>(a.value);
            *os << "feed(" << f.peer.raw << ", " << f.input.traceLabel() << ")";
            break;
        }
        case EdgeCrossingEngine::Action::Kind::transition: {
            const auto& t = std::get<EdgeCrossingEngine::Action::Transition>(a.value).info;
            *os << "transition(" << (t.target ? t.target->raw : "none") << ", "
                << (t.reason ? exitReasonName(*t.reason) : "none") << ")";
            // The seam is optional and is printed only when the transition carries one.
            if (t.seam)
                *os << " seam (" << t.seam->x << ", " << t.seam->y << ")";
            break;
        }
        case EdgeCrossingEngine::Action::Kind::dragSeam: {
            const auto& c = std::get<EdgeCrossingEngine::Action::DragSeam>(a.value).candidate;
            *os << "dragSeam(" << c.token << ", " << c.from.raw << " -> " << c.to.raw << ", (" << c.entry.x
                << ", " << c.entry.y << "), gen " << c.activityGeneration << ")";
            break;
        }
        case EdgeCrossingEngine::Action::Kind::routerSnappedHome:
            *os << "routerSnappedHome";
            break;
    }
}
}  // namespace ferrovel
