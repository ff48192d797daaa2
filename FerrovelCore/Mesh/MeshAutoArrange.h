#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_set>
#include <variant>
#include <vector>

#include "FerrovelCore/Geometry/Rect.h"
#include "FerrovelCore/Mesh/MeshArrangement.h"

namespace ferrovel {

// Keeps this Mac's group of screens in one piece on the shared plane: where the group sits in a seat
// list, and where to move it, keeping its local shape, so that it touches a paired Mac without covering
// anybody. Pure; the seats given are never changed.
struct MeshAutoArrange {
    MeshAutoArrange() = delete;

    enum class Outcome : uint8_t {
        alreadyReachable,  // nothing had to move
        docked,            // the returned seats make this Mac reachable
        stillStranded,     // moved to a fallback place, still not reachable
        nothingToDock,     // nothing to move or nothing to dock against; seats unchanged
    };

    struct Dock {
        std::vector<MeshSeat> seats;
        Outcome outcome = Outcome::nothingToDock;
        bool operator==(const Dock&) const = default;
    };

    // The group's offset from local to plane coordinates, or no decision yet.
    struct GroupPlacement {
        struct Offset {
            Point offset;
            bool operator==(const Offset&) const = default;
        };
        struct Wait {
            bool operator==(const Wait&) const = default;
        };
        std::variant<Offset, Wait> value;

        static GroupPlacement offset(Point p) { return GroupPlacement{Offset{p}}; }
        static GroupPlacement wait() { return GroupPlacement{Wait{}}; }
        bool isWait() const { return std::holds_alternative<Wait>(value); }
        // The offset; absent for wait.
        std::optional<Point> offsetValue() const;
        bool operator==(const GroupPlacement&) const = default;
    };

    // ---- The terms both operations, and the coordinator's repair, share

    // One of this Mac's screens with its frame in local display coordinates.
    struct OwnScreen {
        ScreenID screen;
        Rect frame;
        bool operator==(const OwnScreen&) const = default;
    };

    // The local frames of this Mac's screens that have a size under exactly their identity, by sortKey.
    static std::vector<OwnScreen> ownScreens(const ScreenFrameMap& localFrames, const ScreenSizeMap& sizes,
                                             const MachineID& selfMachine);
    // The frames of `own`, in order.
    static std::vector<Rect> framesOf(const std::vector<OwnScreen>& own);
    // The index of the screen's seat: the first exact match, else the first seat whose screen
    // isSameScreen the given one.
    static std::optional<size_t> seatIndex(const std::vector<MeshSeat>& seats, const ScreenID& screen);
    // A copy of the seats with every own screen at its local origin plus `offset`: a seated screen moves in
    // place and keeps its seat's identity, an unseated one is appended.
    static std::vector<MeshSeat> placeGroup(const std::vector<MeshSeat>& seats,
                                            const std::vector<OwnScreen>& own, Point offset);
    // Whether any own frame moved by `offset` shares positive area with any obstacle.
    static bool collides(const std::vector<OwnScreen>& own, const std::vector<Rect>& obstacles, Point offset);
    // Whether any own screen, where `seats` place it, may share area with another Mac's seated screen that
    // `sizes` cannot measure. Such a screen reaches an unknown way right of and below its origin, so only a
    // frame that ends at or before that origin on one axis is certainly clear of it.
    static bool mayCoverUnmeasured(const std::vector<MeshSeat>& seats, const std::vector<OwnScreen>& own,
                                   const ScreenSizeMap& sizes, const MachineID& selfMachine);
    // Whether the seats leave this Mac reachable (MeshReachability::verdict).
    static bool isReachable(const std::vector<MeshSeat>& seats, const ScreenSizeMap& sizes,
                            const MachineID& selfMachine, const std::set<MachineID>& pairedMachines);

    // ---- Operations

    // Moves the whole own group to the nearest place where it touches a paired Mac without collision:
    // anchors by distance (then machine ID), a full-edge seam before a 100-point one, then the fallbacks.
    static Dock dockOwnGroup(const std::vector<MeshSeat>& seats, const ScreenFrameMap& localFrames,
                             const ScreenSizeMap& sizes, const MachineID& selfMachine,
                             const std::set<MachineID>& pairedMachines);

    // Where the own group sits in the seats; absent when no own screen is seated. Seats that disagree
    // with the local arrangement are settled by the first implied offset that is collision-free and
    // reachable (previously live screens first), or `wait` while nothing can be decided.
    static std::optional<GroupPlacement> seatedGroupOffset(
        const std::vector<MeshSeat>& seats, const ScreenFrameMap& localFrames, const ScreenSizeMap& sizes,
        const MachineID& selfMachine, const std::set<MachineID>& pairedMachines,
        const std::unordered_set<ScreenID>& previouslyLive);
};

const char* meshAutoArrangeOutcomeName(MeshAutoArrange::Outcome outcome);

}  // namespace ferrovel
