#pragma once
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "FerrovelNet/Policy/UndiscoveredPeerDial.h"
#include "FerrovelNet/Reachability/LastAdvertisedPeerNameStore.h"
#include "FerrovelNet/Reachability/LastKnownPeerEndpointStore.h"
#include "FerrovelNet/Reachability/MeshFixLayoutTrouble.h"
#include "FerrovelNet/Reachability/ReachabilityHost.h"
#include "FerrovelNet/Reachability/ReachabilitySessionManager.h"
#include "FerrovelNet/Reachability/TrustTrouble.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Clock.h"

namespace ferrovel {

// Keeps the links to paired Macs alive without the user: it decides which Mac to dial, when, and at
// which address, and dials through the session manager. The central app model owns it and publishes
// what it publishes. Confined to the main queue: every member is called there, and every task and timer
// it starts runs there and holds it weakly. Instants ("dates") are wall-clock seconds since 2001, the
// reference the stored endpoint records carry.
class ReachabilityUpkeep : public std::enable_shared_from_this<ReachabilityUpkeep> {
public:
    struct Config {
        std::string machineID;  // this Mac's
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        std::shared_ptr<platform::Clock> clock;
        std::shared_ptr<LastKnownPeerEndpointStore> lastKnownEndpoints;
        std::shared_ptr<LastAdvertisedPeerNameStore> lastAdvertisedNames;
    };

    // The host is held weakly; so is the manager, which may be empty (no session manager: the state
    // still advances and traces are written, but nothing is dialed).
    static std::shared_ptr<ReachabilityUpkeep> make(Config config, std::weak_ptr<ReachabilityHost> host,
                                                    std::weak_ptr<ReachabilitySessionManager> manager);
    ~ReachabilityUpkeep();
    ReachabilityUpkeep(const ReachabilityUpkeep&) = delete;
    ReachabilityUpkeep& operator=(const ReachabilityUpkeep&) = delete;

    // Cancels every timer; safe to call twice.
    void stop();
    // The current instant on the injected wall clock.
    double currentDate() const;
    // Forgets every per-Mac entry of the Macs not kept (the paired list changed), and takes down a
    // can't-connect or unreachable notice that names one of them.
    void forgetUnpaired(const std::set<std::string>& keeping);

    // Discovery's change handler, callable from any thread: reconciles the list in one main-queue task.
    void discoveryChanged(std::vector<DiscoveredPeer> peers);
    // Publishes a discovery report, remembers what paired Macs advertise, redials the Macs that came
    // back, then runs the host's auto-dial and a health pass.
    void reconcileDiscovery(std::vector<DiscoveredPeer> peers);
    // Remembers the advertised names and direct addresses of the online paired Macs; forgets the others'.
    void recordDiscoveredPairedPeers(double now);
    // Lets the designated side redial a paired Mac that discovery lost for 2 s or more and sees again,
    // or that it sees advertising another direct address (it started again, on a new port) while its
    // link is down: the redial goes to the fresh address at once.
    void redialRediscoveredPeers();
    // Browsing started: shows the scanning indication until something is found or 3 s have passed.
    void startScanning();
    // Discovery's path-satisfied handler, callable from any thread.
    void networkPathSatisfied();
    // Published: the last list discovery reported, the scanning indication and the denied flag.
    const std::vector<DiscoveredPeer>& discoveredPeers() const { return discoveredPeers_; }
    bool scanning() const { return scanning_; }
    bool localNetworkDenied() const { return localNetworkDenied_; }
    // Why discovery cannot browse right now, as discovery said at its last report.
    const std::optional<std::string>& discoveryUnavailable() const { return discoveryUnavailable_; }
    // Since when each paired Mac that was online has been missing from discovery.
    const std::map<std::string, double>& pinnedAbsentSince() const { return pinnedAbsentSince_; }

    // Dials, at its last known address, each paired Mac discovery does not see, in a few spaced
    // campaigns, giving a campaign up when it has not produced a session after 25 s.
    void blindDialUndiscoveredPeers(double now);
    // Since when the blind dial has counted each Mac's absence from discovery.
    const std::map<std::string, double>& undiscoveredSince() const { return undiscoveredSince_; }
    // The blind dial's campaign state per Mac.
    const std::map<std::string, UndiscoveredPeerDial::State>& undiscoveredDial() const {
        return undiscoveredDial_;
    }

    // Starts the repeating 15-second health timer once; later calls do nothing.
    void startConnectionHealthTimer();
    // Queues one health pass on the main queue (what the timer does).
    void connectionHealthTimerFired();
    // The health pass, then the blind dial, then the host's control-session activity report.
    void runConnectionHealthTick();
    // One pass over the paired Macs: redials stuck ones, names the Macs the user should hear about and
    // reports sessions that went quiet or came back.
    void connectionHealthTick();
    // Not seen by discovery, two or more blind-dial campaigns failed, and not ready.
    bool isBlindDialUnreachable(const PinnedPeer& peer) const;
    // The panel's dismissal of the unreachable notice: the Mac is not named again while it stays unreachable.
    void dismissUnreachablePeer();

    // Notes that this Mac woke at the instant, opening a 120-second window in which each paired Mac may
    // get one recovery dial; a note less than 8 s after the last one is ignored.
    void noteOwnWake(double at);
    // Infers a wake the system did not report (a dark wake) from sleeping time between two passes: more
    // than 2 s that the clock counting through sleep saw and the uptime clock did not.
    void detectDarkWake(double now);
    // Makes the recovery dials that are due: one per paired Mac without a session, inside the 120 s after
    // the last wake and no sooner than 8 s plus the pair's stagger, at its advertised endpoint or else at
    // the address it last advertised.
    void dialPeersAfterOwnWake(double now);
    // When this Mac last woke, as noted.
    const std::optional<double>& ownWakeAt() const { return ownWakeAt_; }
    // The Macs given their recovery dial since the last wake.
    const std::set<std::string>& postWakeDialed() const { return postWakeDialed_; }

    // Refusals kept for this many Macs at most: a peer naming made-up Macs cannot grow the table further.
    static constexpr size_t maxIntroductionRefusals = 32;
    // Records that the introducing Mac (via) introduced a Mac (peer) this Mac refused; it stays a notice
    // until that Mac is paired by hand. A Mac paired here when refused (its identity changed) keeps the
    // notice while it stays paired under the pin it had then. A cause already stored for the Mac changes
    // nothing, and a Mac not yet in a full table is not added.
    void recordIntroductionRefusal(const std::string& peer, const std::string& via,
                                   TrustTrouble::Cause cause);
    // Recomputes the trust notice from the refusals and the Macs that no longer answer, publishing a change.
    void refreshTrustTrouble();
    // The refused Macs with their causes, in machine-ID order.
    const std::map<std::string, TrustTrouble::Cause>& introductionRefusals() const {
        return introductionRefusals_;
    }
    // Published: the trust notice to show, if any.
    const std::optional<TrustTrouble::Notice>& trustTrouble() const { return trustTrouble_; }

    // When each Mac was first seen online but not ready in the current run of passes.
    const std::map<std::string, double>& notConnectedSince() const { return notConnectedSince_; }
    // When this Mac last dialed each Mac to mend its link.
    const std::map<std::string, double>& lastHealAttempt() const { return lastHealAttempt_; }
    // Published: Macs whose connected session has heard nothing for 8 s.
    const std::set<std::string>& unresponsivePeers() const { return unresponsivePeers_; }
    // Macs whose session has heard nothing for 16 s, as the wake policy was told.
    const std::set<std::string>& wakeUnresponsivePeers() const { return wakeUnresponsivePeers_; }
    // Published: the name of the first Mac stuck for 30 s in the last pass.
    const std::optional<std::string>& connectionTroublePeer() const { return connectionTroublePeer_; }
    // Published: the name of the first unreachable Mac the user has not dismissed, and its machine ID.
    const std::optional<std::string>& connectionUnreachablePeer() const { return connectionUnreachablePeer_; }
    const std::optional<std::string>& connectionUnreachablePeerID() const {
        return connectionUnreachablePeerID_;
    }
    const std::set<std::string>& dismissedUnreachablePeers() const { return dismissedUnreachablePeers_; }

    // ---- The live mesh. Each query reads the host and the manager afresh and changes nothing.

    // The discovery entry of the Mac, chosen as PeerPresence chooses it.
    std::optional<DiscoveredPeer> discoveredPeer(const std::string& machineID) const;
    // The published status is connected, inputReady or remote.
    bool isConnected(const std::string& peerMachineID) const;
    // The paired Macs discovery sees now or whose session is connected, in the host's order.
    std::vector<PinnedPeer> reachablePairedPeers() const;
    // The reachable paired Macs whose screens are part of the plane the pointer crosses: ready, placed by
    // the manager, and, when a Mac did not answer a wake, still only discovered, pairing or paired in
    // the manager's own view.
    std::vector<PinnedPeer> liveMeshPeers() const;
    // The paired Macs the manager holds a placement for that are not live mesh members.
    std::vector<PinnedPeer> geometryOnlyPeers() const;
    // The plane of this Mac (as it is now) and every live mesh member; none without a member, or when
    // it does not compose.
    std::optional<LayoutPlacement> composeLiveMeshPlacement() const;
    // The same with the placed Macs that are not live adding their geometry; none without a member.
    std::optional<LayoutPlacement> composeDegradedMeshPlacement() const;
    // The display name of a paired Mac; none when the machine ID is not paired.
    std::optional<std::string> pairedPeerName(const std::string& machineID) const;

    // ---- The mesh layout actions

    // The "Fix layout" action: asks the manager to dock this Mac's screens, publishes what kept it from
    // docking (if anything) and reconciles the mesh edges. Notifies the host once.
    void fixMeshLayoutForReachability();
    // Commits a dragged screen's new origin; publishes whether the layout refused it. Notifies the host
    // once.
    void commitMeshSeat(const ScreenID& screenID, Point point);
    // Whom the reachability hint names: none when there is no hint (input sharing paused, no manager, no
    // live member, pointer routing set up, the live Macs compose with the others' geometry, or the layout
    // is not judged reachable); else the names of the Macs that only give geometry, in byte order, an
    // empty list meaning the hint names no one.
    std::optional<std::vector<std::string>> meshReachabilityHintNames() const;
    // Published: what the last fix-layout action could not do, and whether the last seat was refused.
    const std::optional<MeshFixLayoutTrouble>& meshFixLayoutTrouble() const { return meshFixLayoutTrouble_; }
    bool arrangementSeatRefused() const { return arrangementSeatRefused_; }

private:
    ReachabilityUpkeep(Config config, std::weak_ptr<ReachabilityHost> host,
                       std::weak_ptr<ReachabilitySessionManager> manager);

    // Tells the host, then writes a published value; nothing when it is unchanged.
    template <typename T>
    void publish(T& field, T value) {
        if (field == value)
            return;
        willChange();
        field = std::move(value);
        didChange();
    }
    void willChange();
    void didChange();
    // One announcement around a write, whether or not the value changes (the layout actions).
    template <typename T>
    void announce(T& field, T value) {
        willChange();
        field = std::move(value);
        didChange();
    }
    // A paired Mac with the placement the manager holds for it and whether it is a live mesh member.
    struct PlacedPeer {
        PinnedPeer peer;
        std::optional<LayoutPlacement> placement;
        bool member = false;
    };
    std::vector<PlacedPeer> placedPairedPeers(const ReachabilityHost& host,
                                              ReachabilitySessionManager* manager) const;
    std::string hintName(const ReachabilityHost& host, const PinnedPeer& peer,
                         const std::vector<DiscoveredPeer>& discovered) const;
    std::string introducedPeerName(ReachabilityHost& host, const std::vector<PinnedPeer>& paired,
                                   const std::string& machineID) const;
    void reportWakeUnresponsiveChanges(ReachabilityHost& host, ReachabilitySessionManager* manager,
                                       const std::map<std::string, PeerStatus>& statuses,
                                       std::set<std::string> current);

    Config config_;
    std::weak_ptr<ReachabilityHost> host_;
    std::weak_ptr<ReachabilitySessionManager> manager_;
    bool stopped_ = false;

    std::map<std::string, double> undiscoveredSince_;
    std::map<std::string, UndiscoveredPeerDial::State> undiscoveredDial_;

    std::shared_ptr<platform::DispatchTimer> connectionHealthTimer_;
    std::map<std::string, double> notConnectedSince_;
    std::map<std::string, double> lastHealAttempt_;
    std::map<std::string, double> lastStuckTrace_;
    std::set<std::string> unresponsivePeers_;
    std::set<std::string> wakeUnresponsivePeers_;
    std::optional<std::string> connectionTroublePeerID_;
    std::optional<std::string> connectionTroublePeer_;
    std::optional<std::string> connectionUnreachablePeerID_;
    std::optional<std::string> connectionUnreachablePeer_;
    std::set<std::string> dismissedUnreachablePeers_;

    std::vector<DiscoveredPeer> discoveredPeers_;
    bool scanning_ = false;
    bool localNetworkDenied_ = false;
    std::optional<std::string> discoveryUnavailable_;
    std::set<std::string> lastOnlinePinned_;
    std::map<std::string, double> pinnedAbsentSince_;
    // The direct address each paired Mac last advertised, kept while it is absent.
    std::map<std::string, platform::NetworkEndpoint> lastAdvertisedDirect_;

    std::map<std::string, TrustTrouble::Cause> introductionRefusals_;
    // For refused Macs that were paired when refused and not unpaired since: the pin they had then.
    std::map<std::string, TLSFingerprint> refusedWhilePaired_;
    std::optional<TrustTrouble::Notice> trustTrouble_;

    std::optional<MeshFixLayoutTrouble> meshFixLayoutTrouble_;
    bool arrangementSeatRefused_ = false;

    std::optional<double> ownWakeAt_;
    std::set<std::string> postWakeDialed_;
    struct TickClocks {
        uint64_t uptimeNanos = 0;
        uint64_t continuousNanos = 0;
    };
    std::optional<TickClocks> lastHealthTickClocks_;
};

}  // namespace ferrovel
