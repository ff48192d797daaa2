/*
 * Connects the app model's closures, the seam store and the wake preflight. While a paired Mac is
 * reachable, its seams are derived from the live placement and saved; once it is offline, the
 * saved ones are read back and become preflight candidates and funnel barriers. When a wake
 * attempt succeeds, candidates are derived afresh from the live placement instead. State is pulled
 * from the closures on each call, so refresh has to run again after a change for the preflight to
 * get new candidates.
 */
#include "FerrovelApp/Model/OfflineWakeWiring.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace ferrovel {

namespace {

// The switch has no default, so compilers that check enum switches can point out a newly added
// edge. Bottom leaves through the final return, which also gives every path a value.
EdgeFunnelBarrier::Edge barrierEdge(OfflineWakeEdge edge) {
    switch (edge) {
        case OfflineWakeEdge::left:
            return EdgeFunnelBarrier::Edge::left;
        case OfflineWakeEdge::right:
            return EdgeFunnelBarrier::Edge::right;
        case OfflineWakeEdge::top:
            return EdgeFunnelBarrier::Edge::top;
        case OfflineWakeEdge::bottom:
            break;
    }
    return EdgeFunnelBarrier::Edge::bottom;
}

// The result is an x coordinate for left and right and a y coordinate for top and bottom. Y grows
// downwards here, so top is minY: a frame spanning x 1440 to 3360 and y 0 to 1080 gives 1440,
// 3360, 0 and 1080.
double edgeLine(OfflineWakeEdge edge, const Rect& frame) {
    switch (edge) {
        case OfflineWakeEdge::left:
            return frame.minX();
        case OfflineWakeEdge::right:
            return frame.maxX();
        case OfflineWakeEdge::top:
            return frame.minY();
        case OfflineWakeEdge::bottom:
            break;
    }
    return frame.maxY();
}

}  // namespace

std::shared_ptr<OfflineWakeWiring> OfflineWakeWiring::make(Dependencies dependencies) {
    // The constructor is private, which std::make_shared could not call, hence the plain new.
    return std::shared_ptr<OfflineWakeWiring>(new OfflineWakeWiring(std::move(dependencies)));
}

OfflineWakeWiring::OfflineWakeWiring(Dependencies dependencies)
    : deps_(std::move(dependencies)), seams_(WakeSeamStore::make(deps_.defaults)) {
    OfflineWakePreflight::Parts parts;
    parts.timers = deps_.timers;
    parts.hop = deps_.hop;
    parts.startWake = deps_.startWake;
    parts.cancelWake = deps_.cancelWake;
    // Captures copies of the two closures rather than `this`, because the preflight is shared and
    // may outlive this object. Both are asked at each call, so a changed setting counts without a
    // refresh.
    parts.isPeerWakeEligible = [wakeOnLAN = deps_.wakeOnLANEnabled,
                                offline = deps_.isOfflineForWake](const std::string& peer) {
        return wakeOnLAN() && offline(peer);
    };
    parts.armCross = deps_.armCross;
    preflight_ = OfflineWakePreflight::make(std::move(parts));
}

OfflineWakeWiring::~OfflineWakeWiring() {
    stop();
}

std::set<DisplayID> OfflineWakeWiring::attachedDisplayIDs() const {
    std::set<DisplayID> ids;
    for (const Display& display : deps_.attachedDisplays())
        ids.insert(display.id);
    return ids;
}

std::vector<OfflineWakeCandidate> OfflineWakeWiring::candidatesOn(const std::vector<OfflineWakeSeam>& seams,
                                                                  const std::vector<Display>& displays) {
    std::map<DisplayID, Rect> frames;
    for (const Display& display : displays)
        frames.emplace(display.id, display.frame);
    std::vector<OfflineWakeCandidate> candidates;
    for (const OfflineWakeSeam& seam : seams) {
        // A seam whose display is not in `displays` yields no candidate. The line comes from the
        // display's present frame, so it follows a display that has been rearranged since the seam
        // was stored.
        const auto frame = frames.find(seam.localDisplayID);
        if (frame == frames.end())
            continue;
        candidates.push_back({seam.peerMachineID, seam, edgeLine(seam.edge, frame->second)});
    }
    return candidates;
}

std::vector<OfflineWakeSeam> OfflineWakeWiring::storedSeamsOfOfflinePeers(
    const std::set<DisplayID>& displays) const {
    std::vector<OfflineWakeSeam> all;
    for (const PinnedPeer& peer : deps_.pairedPeers()) {
        // Macs that are not offline for a wake are left out, however many seams are stored for
        // them. The wake-on-LAN setting plays no part here; refresh asks for it before calling.
        if (!deps_.isOfflineForWake(peer.machineID))
            continue;
        for (OfflineWakeSeam& seam : seams_->seams(peer.machineID, peer.fingerprint.bytes, displays))
            all.push_back(std::move(seam));
    }
    return all;
}

void OfflineWakeWiring::refresh() {
    if (stopped_)
        return;
    const std::vector<PinnedPeer> paired = deps_.pairedPeers();
    if (const std::optional<LayoutPlacement> placement = deps_.livePlacement()) {
        for (const PinnedPeer& peer : paired) {
            // All three conditions must hold before saving. Skipping a Mac that is offline for a
            // wake leaves its stored seams as they were, and those are the ones needed to wake it.
            if (!deps_.isReadyOrRemote(peer.machineID) || deps_.isOfflineForWake(peer.machineID) ||
                !placement->machines.count(MachineID(peer.machineID)))
                continue;
            seams_->save(OfflineWakeSeam::derive(*placement, deps_.localMachineID, MachineID(peer.machineID),
                                                 peer.fingerprint.bytes),
                         peer.machineID);
        }
    }
    std::vector<OfflineWakeCandidate> candidates;
    if (deps_.wakeOnLANEnabled()) {
        // The displays are read once, so the IDs that select the seams and the frames that place
        // them come from the same snapshot.
        const std::vector<Display> displays = deps_.attachedDisplays();
        std::set<DisplayID> ids;
        for (const Display& display : displays)
            ids.insert(display.id);
        candidates = candidatesOn(storedSeamsOfOfflinePeers(ids), displays);
    }
    // Called with wake-on-LAN off as well: the empty list is how the preflight learns that earlier
    // candidates no longer apply.
    preflight_->setCandidates(std::move(candidates));
}

std::vector<OfflineWakeCandidate> OfflineWakeWiring::liveCandidates(const std::string& peerMachineID) const {
    const std::vector<PinnedPeer> paired = deps_.pairedPeers();
    const auto pin = std::find_if(paired.begin(), paired.end(),
                                  [&](const PinnedPeer& peer) { return peer.machineID == peerMachineID; });
    // The pin is needed for its fingerprint, which goes into deriving the seams. An unpaired Mac,
    // one not input-ready or one absent from the placement gives an empty list.
    if (pin == paired.end() || !deps_.isInputReady(peerMachineID))
        return {};
    const std::optional<LayoutPlacement> placement = deps_.livePlacement();
    if (!placement || !placement->machines.count(MachineID(peerMachineID)))
        return {};
    return candidatesOn(OfflineWakeSeam::derive(*placement, deps_.localMachineID, MachineID(peerMachineID),
                                                pin->fingerprint.bytes),
                        deps_.attachedDisplays());
}

void OfflineWakeWiring::attemptInputReady(const WakeAttemptToken& token) {
    if (stopped_)
        return;
    // With sharing paused the attempt is given up, so the Mac's return does not lead to a
    // crossing.
    if (deps_.inputSharingPaused()) {
        preflight_->reset();
        return;
    }
    // Edges are reconciled before the preflight hears of the Mac, since that call can lead to a
    // crossing being armed. The live candidates are passed on even when there are none.
    deps_.reconcileMeshEdges();
    preflight_->peerCameOnline(token, liveCandidates(token.peerID));
}

std::vector<EdgeFunnelBarrier> OfflineWakeWiring::barriers() const {
    std::vector<EdgeFunnelBarrier> barriers;
    for (const OfflineWakeSeam& seam : storedSeamsOfOfflinePeers(attachedDisplayIDs()))
        barriers.push_back({MachineID(seam.peerMachineID), seam.localDisplayID, barrierEdge(seam.edge),
                            seam.crossAxisMin, seam.crossAxisMax});
    // A full ordering makes the result independent of the order of the paired list, so equal sets
    // of seams give equal lists. Two spans on one edge, 0-500 and 500-900, are ordered by their
    // lower end.
    const auto key = [](const EdgeFunnelBarrier& b) {
        return std::make_tuple(b.peer.raw, b.sourceDisplay, EdgeFunnelBarrier::rawValue(b.edge), b.crossAxisMin,
                               b.crossAxisMax);
    };
    std::sort(barriers.begin(), barriers.end(),
              [&](const EdgeFunnelBarrier& a, const EdgeFunnelBarrier& b) { return key(a) < key(b); });
    return barriers;
}

void OfflineWakeWiring::reset() {
    if (!stopped_)
        preflight_->reset();
}

void OfflineWakeWiring::forget(const std::string& peerMachineID) {
    if (!stopped_)
        preflight_->forget(peerMachineID);
}

EdgeCrossingDriver::OfflineWakeObserving OfflineWakeWiring::driverObserver() const {
    // The callbacks hold the preflight weakly and never touch this object, so they may outlive it,
    // and the unsynchronised stopped_ is not read from their thread. A successful lock keeps the
    // preflight alive until the call returns.
    const std::weak_ptr<OfflineWakePreflight> weak = preflight_;
    EdgeCrossingDriver::OfflineWakeObserving observer;
    observer.onMove = [weak](Point location, double dx, double dy, uint64_t) {
        if (const auto preflight = weak.lock())
            preflight->pointerMoved(location, dx, dy);
    };
    observer.onPanic = [weak] {
        if (const auto preflight = weak.lock())
            preflight->panic();
    };
    return observer;
}

void OfflineWakeWiring::stop() {
    if (stopped_)
        return;
    // Set before the reset, so a call that comes back in through one of the closures meanwhile
    // returns at once. The preflight is reset directly because this class's own reset() does
    // nothing once the flag is set.
    stopped_ = true;
    preflight_->reset();
}

}  // namespace ferrovel
