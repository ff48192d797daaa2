/*
 * Treats this Mac's screens as one rigid group whose place on the shared plane is a single offset
 * added to their local frames. dockOwnGroup looks for an offset that makes the Mac reachable and
 * returns the moved seats, while seatedGroupOffset reads the offset back from existing seats and
 * settles disagreements. Both take their screens from ownScreens, whose sorted order decides which
 * screen is asked first. Candidate offsets are tested with collides, then applied with placeGroup
 * and judged by isReachable. Nothing is kept between calls.
 */
#include "FerrovelCore/Mesh/MeshAutoArrange.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "FerrovelCore/Arrangement/ArrangementLayout.h"
#include "FerrovelCore/Mesh/MeshReachability.h"

namespace ferrovel {

namespace {

constexpr double magnet = 24.0;
// The seam length tried after a full-edge one, and the one used against the union of all
// obstacles.
constexpr double seamOverlap = 100.0;

Rect moved(const Rect& r, Point offset) {
    return Rect{r.origin.x + offset.x, r.origin.y + offset.y, r.width, r.height};
}

Point centre(const Rect& r) {
    return Point{r.origin.x + r.width / 2, r.origin.y + r.height / 2};
}

bool finite(Point p) {
    return std::isfinite(p.x) && std::isfinite(p.y);
}

Point minus(Point a, Point b) {
    return Point{a.x - b.x, a.y - b.y};
}

}  // namespace

std::optional<Point> MeshAutoArrange::GroupPlacement::offsetValue() const {
    if (const auto* o = std::get_if<Offset>(&value))
        return o->offset;
    return std::nullopt;
}

std::vector<MeshAutoArrange::OwnScreen> MeshAutoArrange::ownScreens(const ScreenFrameMap& localFrames,
                                                                    const ScreenSizeMap& sizes,
                                                                    const MachineID& selfMachine) {
    std::vector<OwnScreen> own;
    for (const auto& [screen, frame] : localFrames) {
        // The entry in sizes only decides whether the screen counts; the width and height used
        // later come from the local frame.
        if (screen.machine == selfMachine && sizes.count(screen))
            own.push_back(OwnScreen{screen, frame});
    }
    // Sorting makes the result independent of the order in which the map yields its entries.
    std::sort(own.begin(), own.end(),
              [](const OwnScreen& a, const OwnScreen& b) { return a.screen.sortKey() < b.screen.sortKey(); });
    return own;
}

std::vector<Rect> MeshAutoArrange::framesOf(const std::vector<OwnScreen>& own) {
    std::vector<Rect> frames;
    frames.reserve(own.size());
    for (const OwnScreen& o : own)
        frames.push_back(o.frame);
    return frames;
}

// Searches in the same two passes as MeshArrangement::seat, so both pick the same seat for a
// screen.
std::optional<size_t> MeshAutoArrange::seatIndex(const std::vector<MeshSeat>& seats, const ScreenID& screen) {
    for (size_t i = 0; i < seats.size(); ++i) {
        if (seats[i].screen == screen)
            return i;
    }
    for (size_t i = 0; i < seats.size(); ++i) {
        if (seats[i].screen.isSameScreen(screen))
            return i;
    }
    return std::nullopt;
}

std::vector<MeshSeat> MeshAutoArrange::placeGroup(const std::vector<MeshSeat>& seats,
                                                  const std::vector<OwnScreen>& own, Point offset) {
    std::vector<MeshSeat> placed = seats;
    for (const OwnScreen& o : own) {
        // A screen at local x 1440 with an offset of x 500 is seated at x 1940.
        const double x = o.frame.origin.x + offset.x;
        const double y = o.frame.origin.y + offset.y;
        // Searches the growing copy, so a screen appended in an earlier turn can be found by a
        // later one.
        if (const auto index = seatIndex(placed, o.screen)) {
            placed[*index].x = x;
            placed[*index].y = y;
        } else {
            placed.push_back(MeshSeat{o.screen, x, y});
        }
    }
    return placed;
}

bool MeshAutoArrange::collides(const std::vector<OwnScreen>& own, const std::vector<Rect>& obstacles,
                               Point offset) {
    for (const OwnScreen& o : own) {
        const Rect r = moved(o.frame, offset);
        for (const Rect& obstacle : obstacles) {
            if (r.intersects(obstacle))
                return true;
        }
    }
    return false;
}

bool MeshAutoArrange::mayCoverUnmeasured(const std::vector<MeshSeat>& seats,
                                         const std::vector<OwnScreen>& own, const ScreenSizeMap& sizes,
                                         const MachineID& selfMachine) {
    std::vector<Point> unmeasured;
    for (const MeshSeat& seat : seats)
        if (seat.screen.machine != selfMachine && !sizes.count(seat.screen))
            unmeasured.push_back(Point{seat.x, seat.y});
    for (const OwnScreen& o : own) {
        // The seat gives the position and the local frame gives the size; an own screen without a
        // seat covers nothing.
        const auto index = seatIndex(seats, o.screen);
        if (!index)
            continue;
        // A 1440 by 900 screen at (0,0) is clear of an unmeasured origin at (1440,0), since 1440 >
        // 1440 is false. It may cover one at (1000,500), and also one at (-50,-50), whose screen
        // could reach into it.
        const Rect r{seats[*index].x, seats[*index].y, o.frame.width, o.frame.height};
        for (const Point& origin : unmeasured)
            if (r.maxX() > origin.x && r.maxY() > origin.y)
                return true;
    }
    return false;
}

bool MeshAutoArrange::isReachable(const std::vector<MeshSeat>& seats, const ScreenSizeMap& sizes,
                                  const MachineID& selfMachine, const std::set<MachineID>& pairedMachines) {
    // An undecidable verdict counts as not reachable, so dockOwnGroup goes on to look for a place
    // in that case too.
    return MeshReachability::verdict(seats, sizes, selfMachine, pairedMachines) ==
           MeshReachability::Verdict::reachable;
}

MeshAutoArrange::Dock MeshAutoArrange::dockOwnGroup(const std::vector<MeshSeat>& seats,
                                                    const ScreenFrameMap& localFrames,
                                                    const ScreenSizeMap& sizes, const MachineID& selfMachine,
                                                    const std::set<MachineID>& pairedMachines) {
    if (isReachable(seats, sizes, selfMachine, pairedMachines))
        return Dock{seats, Outcome::alreadyReachable};
    const std::vector<OwnScreen> own = ownScreens(localFrames, sizes, selfMachine);
    if (own.empty())
        return Dock{seats, Outcome::nothingToDock};
    const std::vector<Rect> ownFrames = framesOf(own);
    // The early return for an empty group is what allows this dereference.
    const Rect ownBox = *ArrangementLayout::boundingUnion(ownFrames);

    std::vector<Rect> obstacles;
    std::map<MachineID, std::vector<Rect>> anchorsByMachine;
    for (const MeshSeat& seat : seats) {
        if (seat.screen.machine == selfMachine)
            continue;
        const auto size = sizes.find(seat.screen);
        // The size test is negated as a whole so that a NaN width or height is skipped as well.
        if (size == sizes.end() || !std::isfinite(seat.x) || !std::isfinite(seat.y) ||
            !(size->second.width > 0 && size->second.height > 0))
            continue;
        const Rect rect{seat.x, seat.y, size->second.width, size->second.height};
        // Every measured screen of another Mac blocks the group, but only those of paired Macs are
        // places to dock against.
        obstacles.push_back(rect);
        if (pairedMachines.count(seat.screen.machine))
            anchorsByMachine[seat.screen.machine].push_back(rect);
    }
    // Anchors are also obstacles, so past this return there is at least one obstacle.
    if (anchorsByMachine.empty())
        return Dock{seats, Outcome::nothingToDock};
    const std::optional<Rect> obstacleUnion = ArrangementLayout::boundingUnion(obstacles);

    Point base;
    bool seated = false;
    for (const OwnScreen& o : own) {
        if (const auto index = seatIndex(seats, o.screen)) {
            // The first seated own screen speaks for the group: a seat at (2000,100) for a local
            // origin of (1440,0) gives a base of (560,100). Other own seats are not consulted,
            // because the group moves in its local shape.
            base = Point{seats[*index].x - o.frame.origin.x, seats[*index].y - o.frame.origin.y};
            seated = true;
            break;
        }
    }
    if (!seated) {
        // An unseated group starts just right of all obstacles, top edges level. With a right edge
        // at 3000, a top at 0 and an own box starting at (-1440,0), the base is (4440,0), which
        // puts the left edge of the box at 3000.
        base = obstacleUnion ? minus(Point{obstacleUnion->maxX(), obstacleUnion->minY()}, ownBox.origin)
                             : minus(Point{0, 0}, ownBox.origin);
    }
    const Point groupCentre = centre(moved(ownBox, base));

    struct Anchor {
        MachineID machine;
        double distance;
        const std::vector<Rect>* rects;
    };
    std::vector<Anchor> anchors;
    for (const auto& [machine, rects] : anchorsByMachine) {
        const Point c = centre(*ArrangementLayout::boundingUnion(rects));
        // The pointer refers to the vector inside anchorsByMachine, so that map must not change
        // while the anchors are in use.
        anchors.push_back(Anchor{machine, std::hypot(c.x - groupCentre.x, c.y - groupCentre.y), &rects});
    }
    // Ties go to the smaller machine ID: the map already yields them in that order and the sort is stable.
    std::stable_sort(anchors.begin(), anchors.end(),
                     [](const Anchor& a, const Anchor& b) { return a.distance < b.distance; });

    for (const Anchor& anchor : anchors) {
        // Infinity asks for the full edge. Both lengths are tried on one Mac before the next, so a
        // short seam with a near Mac wins over a full one with a Mac further away.
        for (const double minOverlap : {std::numeric_limits<double>::infinity(), seamOverlap}) {
            const Point offset =
                ArrangementLayout::committedMachineOffset(ownFrames, *anchor.rects, base, minOverlap, magnet);
            // Tested against all obstacles, not just this anchor, since a place beside one Mac can
            // lie on top of another.
            if (!finite(offset) || collides(own, obstacles, offset))
                continue;
            std::vector<MeshSeat> placed = placeGroup(seats, own, offset);
            if (isReachable(placed, sizes, selfMachine, pairedMachines))
                return Dock{std::move(placed), Outcome::docked};
        }
    }

    const auto verdictOf = [&](std::vector<MeshSeat> placed) {
        // Has to be worked out before the next line moves the seats away.
        const bool reachable = isReachable(placed, sizes, selfMachine, pairedMachines);
        return Dock{std::move(placed), reachable ? Outcome::docked : Outcome::stillStranded};
    };
    // First fallback: all obstacles are treated as one rectangle, and the group is set against
    // that.
    if (obstacleUnion) {
        const Point offset =
            ArrangementLayout::committedMachineOffset(ownFrames, {*obstacleUnion}, base, seamOverlap, magnet);
        if (finite(offset) && !collides(own, obstacles, offset))
            return verdictOf(placeGroup(seats, own, offset));
    }
    // Last resort: the left edge of the own box goes on the right edge of the union, where the
    // group can touch the obstacles but not share area with them. The seats move even when the
    // verdict is then stillStranded.
    const Point rightOfEverything =
        obstacleUnion ? minus(Point{obstacleUnion->maxX(), obstacleUnion->minY()}, ownBox.origin)
                      : minus(Point{0, 0}, ownBox.origin);
    return verdictOf(placeGroup(seats, own, rightOfEverything));
}

std::optional<MeshAutoArrange::GroupPlacement> MeshAutoArrange::seatedGroupOffset(
    const std::vector<MeshSeat>& seats, const ScreenFrameMap& localFrames, const ScreenSizeMap& sizes,
    const MachineID& selfMachine, const std::set<MachineID>& pairedMachines,
    const std::unordered_set<ScreenID>& previouslyLive) {
    const std::vector<OwnScreen> own = ownScreens(localFrames, sizes, selfMachine);
    struct Implied {
        ScreenID screen;
        Point offset;
    };
    std::vector<Implied> implied;
    for (const OwnScreen& o : own) {
        // Each seated own screen implies the group offset that would explain its seat; unseated
        // ones have no say.
        if (const auto index = seatIndex(seats, o.screen))
            implied.push_back(Implied{
                o.screen, Point{seats[*index].x - o.frame.origin.x, seats[*index].y - o.frame.origin.y}});
    }
    if (implied.empty())
        return std::nullopt;
    const Point first = implied.front().offset;
    const bool agree = std::all_of(implied.begin(), implied.end(), [&](const Implied& i) {
        // Every offset is compared with the first, within half a point: 560.3 agrees with 560, 561
        // does not. The first one is then returned as it is, without averaging and without a
        // collision or reachability test.
        return std::abs(i.offset.x - first.x) < 0.5 && std::abs(i.offset.y - first.y) < 0.5;
    });
    if (agree)
        return GroupPlacement::offset(first);

    std::vector<Rect> obstacles;
    for (const MeshSeat& seat : seats) {
        if (seat.screen.machine == selfMachine)
            continue;
        if (const auto size = sizes.find(seat.screen); size != sizes.end())
            obstacles.push_back(Rect{seat.x, seat.y, size->second.width, size->second.height});
    }
    std::vector<Implied> candidates;
    // Two passes put previously live screens first and keep the sorted order within each part.
    for (const Implied& i : implied) {
        if (previouslyLive.count(i.screen))
            candidates.push_back(i);
    }
    // Must be read before the second loop, which adds the remaining offsets and leaves the list
    // non-empty in every case.
    const bool anyPreviouslyLive = !candidates.empty();
    for (const Implied& i : implied) {
        if (!previouslyLive.count(i.screen))
            candidates.push_back(i);
    }
    for (const Implied& candidate : candidates) {
        if (collides(own, obstacles, candidate.offset))
            continue;
        // Judges the whole group moved to this offset, including the screens whose own seats say
        // otherwise.
        if (isReachable(placeGroup(seats, own, candidate.offset), sizes, selfMachine, pairedMachines))
            return GroupPlacement::offset(candidate.offset);
    }
    // Waiting needs both conditions: a single previously live screen is enough to settle on an
    // offset, even while the verdict is undecidable.
    if (!anyPreviouslyLive && MeshReachability::verdict(seats, sizes, selfMachine, pairedMachines) ==
                                  MeshReachability::Verdict::undecidable)
        return GroupPlacement::wait();
    // No candidate passed, so the first one is used regardless. The list cannot be empty, as each
    // implied offset was added to it by one of the two loops.
    return GroupPlacement::offset(candidates.front().offset);
}

const char* meshAutoArrangeOutcomeName(MeshAutoArrange::Outcome outcome) {
    switch (outcome) {
        case MeshAutoArrange::Outcome::alreadyReachable:
            return "alreadyReachable";
        case MeshAutoArrange::Outcome::docked:
            return "docked";
        case MeshAutoArrange::Outcome::stillStranded:
            return "stillStranded";
        case MeshAutoArrange::Outcome::nothingToDock:
            return "nothingToDock";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

}  // namespace ferrovel
