#pragma once
// What the drag owner asks of the edge-crossing driver about the crossings a drag makes at a seam.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "FerrovelCore/Geometry/MachineID.h"
#include "FerrovelCore/Geometry/Point.h"

namespace ferrovel {

class EdgeCrossingDriver;

class DragSeamCommitting {
public:
    virtual ~DragSeamCommitting() = default;
    // Commits the engine's tentative crossing for the token; true when the pointer really crossed.
    virtual bool commitSeam(uint64_t token) = 0;
    // Gives the engine's pending crossing for the token back; callers may ignore the answer.
    virtual bool rollbackSeam(uint64_t token) = 0;
    // A peer announced that a drag is, or is no longer, live on it.
    virtual void notePeerTransferableDrag(const MachineID& peer, uint64_t generation, bool isActive) = 0;
    // Where the pointer is on that Mac, in its own coordinates, when the driver knows.
    virtual std::optional<Point> localCursor(const MachineID& onPeer) = 0;
};

// Forwards to the edge-crossing driver installed now, asked afresh on every call; with none it
// answers false, false, does nothing and knows no point.
class EdgeDriverSeamCommitter final : public DragSeamCommitting {
public:
    using Current = std::function<std::shared_ptr<EdgeCrossingDriver>()>;

    explicit EdgeDriverSeamCommitter(Current current) : current_(std::move(current)) {}
    // Reads the driver through a weak reference, so the committer never keeps it alive.
    static std::shared_ptr<EdgeDriverSeamCommitter> overWeak(std::weak_ptr<EdgeCrossingDriver> driver);

    bool commitSeam(uint64_t token) override;
    bool rollbackSeam(uint64_t token) override;
    void notePeerTransferableDrag(const MachineID& peer, uint64_t generation, bool isActive) override;
    std::optional<Point> localCursor(const MachineID& onPeer) override;

private:
    std::shared_ptr<EdgeCrossingDriver> driver() const { return current_ ? current_() : nullptr; }

    const Current current_;
};

}  // namespace ferrovel
