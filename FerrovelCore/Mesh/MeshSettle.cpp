#include "FerrovelCore/Mesh/MeshSettle.h"

namespace ferrovel {

std::set<MachineID> MeshSettle::Settled::changedMachines() const {
    if (!previous)
        return {};
    return screens.changedMachines(*previous);
}

bool MeshSettle::Settled::membershipChanged() const {
    if (!previous)
        return true;
    const std::set<MachineID> before = previous->machines();
    for (const MachineID& m : screens.machines()) {
        if (!before.count(m))
            return true;
    }
    return false;
}

void MeshSettle::observe(const MeshScreenSet& screens, const ScreenSizeMap& sizes, uint64_t now) {
    Observation observation{screens, sizes};
    if (pending_ && pending_->observation == observation)
        return;
    if (settled_ && *settled_ == observation) {
        pending_.reset();
        return;
    }
    pending_ = Pending{std::move(observation), now};
}

std::optional<MeshSettle::Settled> MeshSettle::tick(uint64_t now) {
    if (!pending_ || now < pending_->since + window_)
        return std::nullopt;
    Observation settling = std::move(pending_->observation);
    pending_.reset();
    std::vector<ScreenID> knownNow = settling.screens.screens();
    if (known_) {
        const std::set<MachineID> present = settling.screens.machines();
        for (const ScreenID& screen : known_->screens()) {
            if (!present.count(screen.machine))
                knownNow.push_back(screen);
        }
    }
    Settled result{settling.screens, known_};
    known_ = MeshScreenSet(knownNow);
    settled_ = std::move(settling);
    return result;
}

bool MeshSettle::isSettled(const MeshScreenSet& screens, const ScreenSizeMap& sizes) const {
    return !pending_ && settled_ && *settled_ == Observation{screens, sizes};
}

std::optional<uint64_t> MeshSettle::deadline() const {
    if (!pending_)
        return std::nullopt;
    return pending_->since + window_;
}

void MeshSettle::forget(const MachineID& machine) {
    if (!known_)
        return;
    std::vector<ScreenID> kept;
    for (const ScreenID& screen : known_->screens()) {
        if (screen.machine != machine)
            kept.push_back(screen);
    }
    known_ = MeshScreenSet(kept);
}

}  // namespace ferrovel
