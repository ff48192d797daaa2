#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "FerrovelCore/Geometry/DisplayRef.h"
#include "FerrovelCore/Geometry/LayoutPlacement.h"
#include "FerrovelCore/Mesh/MeshArrangement.h"
#include "FerrovelCore/Mesh/MeshConvergence.h"
#include "FerrovelCore/Mesh/MeshReachability.h"
#include "FerrovelCore/Arrangement/WireDisplay.h"
#include "FerrovelNet/Mesh/ArrangementStore.h"

namespace ferrovel {

// Owns this Mac's copy of the mesh arrangement document: the one place where it changes. Every change (a
// received document, a stored one applied after a configuration change, a local commit) is one decision
// under one lock and one Effect telling the caller what to send. Store writes and traces always run after
// the lock is released. One per process, shared by the session manager and the peer sessions.
class MeshArrangementCoordinator {
public:
    // What must be sent after a change of the document. The value types' members are defined out of
    // line: every session and manager header includes this one.
    struct Effect {
        // To every linked peer but `excluding`: the document to mesh-capable peers, pair origins to others.
        struct Broadcast {
            MeshArrangement document;
            std::optional<std::string> excluding;
            bool operator==(const Broadcast&) const = default;
        };
        // Forwarded unchanged to every mesh-capable peer but `excluding`; older peers get nothing.
        struct Relay {
            MeshArrangement document;
            std::optional<std::string> excluding;
            bool operator==(const Relay&) const = default;
        };
        // To that one peer only.
        struct ReplyTo {
            std::string peer;
            MeshArrangement document;
            bool operator==(const ReplyTo&) const = default;
        };
        struct None {
            bool operator==(const None&) const = default;
        };
        using Value = std::variant<Broadcast, Relay, ReplyTo, None>;
        Value value;

        Effect();  // none
        explicit Effect(Value v);

        static Effect broadcast(MeshArrangement document, std::optional<std::string> excluding);
        static Effect relay(MeshArrangement document, std::optional<std::string> excluding);
        static Effect replyTo(std::string peer, MeshArrangement document);
        static Effect none();

        bool isNone() const;
        // The document the effect carries, or null for none.
        const MeshArrangement* document() const;
        // "broadcast", "relay", "replyTo" or "none".
        const char* kindName() const;

        bool operator==(const Effect&) const = default;
    };

    // What a configuration update did: no effect or one broadcast, and whether `current` changed.
    struct ConfigurationUpdate {
        std::vector<Effect> effects;
        bool currentChanged = false;
        bool operator==(const ConfigurationUpdate&) const = default;
    };

    // The outcome of a local commit; the effect of `committed` is always a broadcast excluding no one.
    struct CommitOutcome {
        struct Committed {
            Effect effect;
            bool operator==(const Committed&) const = default;
        };
        struct RefusedInvalid {
            bool operator==(const RefusedInvalid&) const = default;
        };
        // Another change became current after the seats were worked out from the one before it.
        struct Superseded {
            bool operator==(const Superseded&) const = default;
        };
        using Value = std::variant<Committed, RefusedInvalid, Superseded>;
        Value value;

        CommitOutcome();  // refusedInvalid
        explicit CommitOutcome(Value v);

        static CommitOutcome committed(Effect effect);
        static CommitOutcome refusedInvalid();
        static CommitOutcome superseded();
        bool isCommitted() const;
        bool isSuperseded() const;
        // The broadcast of a commit; none for a refusal.
        Effect effect() const;

        bool operator==(const CommitOutcome&) const = default;
    };

    // The current document projected onto the two-Mac form older peers take: offsets from this Mac's
    // anchor seat (its seat with the smallest sortKey), and the stamp they were taken from.
    struct PairOrigins {
        std::vector<WireDisplayVirtualOrigin> origins;
        MeshStamp stamp;
        bool operator==(const PairOrigins&) const = default;
    };

    // The outcome of the user's fix-layout request.
    struct ReachabilityFix {
        struct Repaired {  // docked and committed; the commit's broadcast
            Effect effect;
            bool operator==(const Repaired&) const = default;
        };
        struct StillStranded {  // moved without reaching a seam; the commit's broadcast, or none
            Effect effect;
            bool operator==(const StillStranded&) const = default;
        };
        struct NoDocument {
            bool operator==(const NoDocument&) const = default;
        };
        struct Undecidable {
            bool operator==(const Undecidable&) const = default;
        };
        struct NotStranded {
            bool operator==(const NotStranded&) const = default;
        };
        struct NothingToDock {
            bool operator==(const NothingToDock&) const = default;
        };
        struct RefusedInvalid {
            bool operator==(const RefusedInvalid&) const = default;
        };
        using Value = std::variant<Repaired, StillStranded, NoDocument, Undecidable, NotStranded,
                                   NothingToDock, RefusedInvalid>;
        Value value;

        ReachabilityFix();  // noDocument
        explicit ReachabilityFix(Value v);
        // The effect of repaired and stillStranded; none otherwise.
        Effect effect() const;
        // "repaired", "stillStranded", "noDocument", "undecidable", "notStranded", "nothingToDock" or
        // "refusedInvalid".
        const char* kindName() const;
        bool operator==(const ReachabilityFix&) const = default;
    };

    // Reads nothing from the store.
    static std::shared_ptr<MeshArrangementCoordinator> make(std::shared_ptr<MeshArrangementStore> store,
                                                            std::string selfMachineID);

    MeshArrangementCoordinator(const MeshArrangementCoordinator&) = delete;
    MeshArrangementCoordinator& operator=(const MeshArrangementCoordinator&) = delete;

    const std::string& selfMachineID() const { return selfMachineID_; }

    // A copy of the applied document; absent before any exists.
    std::optional<MeshArrangement> current() const;
    // How many times an edit worked out from the current document is tried again when another change
    // became current first.
    static constexpr int maxEditAttempts = 8;

    // Replaces the measurable screens, offers the stored document as a held candidate and reconsiders the
    // held document; an applied one is stored again and broadcast to everyone.
    ConfigurationUpdate updateConfiguration(const ScreenSizeMap& sizes);

    // Decides a document received from peer `from` (its machine ID).
    Effect receive(const MeshArrangement& incoming, const std::string& from);

    // The single path of every local change: the seats stamped by this Mac above every revision seen,
    // applied when they validate against the measurable screens, refused otherwise. Also refused when the
    // new revision would pass MeshStamp::revisionCeiling, since no peer would take it.
    CommitOutcome commitLocal(const std::vector<MeshSeat>& seats);
    // The same for seats worked out from `base` (what current() gave; absent for no document): only
    // while it is still the current document, so that a change made meanwhile (the user's edit on the
    // main queue, a repair on the manager's, a document adopted from a peer) is not overwritten by
    // seats that never saw it. Superseded otherwise; the caller works the seats out again.
    CommitOutcome commitLocal(const std::vector<MeshSeat>& seats, const std::optional<MeshArrangement>& base);

    // The pair form for an older peer; absent without a current document or without a seat of this Mac.
    // A seat finds its display ID by exact screen, else by a screen that isSameScreen.
    std::optional<PairOrigins> currentPairOrigins(
        const std::string& peerMachineID, const std::unordered_map<ScreenID, uint32_t>& displayIDs) const;

    // ---- The first document

    // Commits the composed plane as the first document when this Mac is the seeder of `capablePeers`
    // (the largest ID), no document exists and none was seeded this launch, and the plane covers every
    // machine this Mac can measure; a broadcast of it, or none.
    Effect seedIfNeeded(const std::optional<LayoutPlacement>& composed,
                        const std::map<DisplayRef, ScreenID>& screenIDs,
                        const std::vector<std::string>& capablePeers);
    // True once this Mac seeded, or merged legacy documents, during this launch.
    bool didSeedThisLaunch() const;
    // This Mac's ID once it seeded or merged; absent before.
    std::optional<std::string> seedEditorName() const;
    // True once that seed or merge took in the arrangement of a Mac other than this one: a seed of
    // this Mac's screens alone merged nothing.
    bool seedTookInOtherMacs() const;

    // ---- Older forms

    // A pairwise arrangement from a peer that does not take the mesh form: accepted above the peer's
    // watermark (any revision but 0 the first time; the watermark advances whatever the outcome), then
    // merged into that pair's seats, or made into a document of its own when the mesh does not place the
    // peer yet. The editor takes no part.
    Effect receiveLegacy(const std::vector<WireDisplayVirtualOrigin>& origins, uint64_t revision,
                         const std::string& editor, const std::string& from,
                         const std::unordered_map<ScreenID, uint32_t>& displayIDs);
    // Folds the per-desk documents an older version stored into one document, once per launch when there
    // are any; dropped when a mesh document already exists. A success counts as this Mac's seed.
    Effect migrateLegacyDocumentsIfNeeded();

    // ---- This Mac's own seats

    // Re-seats this Mac's screens to their macOS geometry, anchored where the document has them, or at a
    // clear spot (then docked against a paired Mac when that reaches a seam); other Macs never move.
    Effect repairOwnSeats(const ScreenFrameMap& localFrames, const std::set<MachineID>& pairedMachines);
    // The user's request to dock this Mac against a reachable neighbour when it is stranded.
    ReachabilityFix fixLayoutOnUserRequest(const ScreenFrameMap& localFrames,
                                           const std::set<MachineID>& pairedMachines);
    // The current document's verdicts; undecidable without a document.
    MeshReachability::Verdict reachabilityVerdict(const std::set<MachineID>& pairedMachines) const;
    MeshReachability::Connectivity connectivityVerdict(const std::set<MachineID>& pairedMachines) const;

    // ---- Trace fragments shared by every coordinator operation

    // "rev=<n> editor=<6> hash=<8 or -> seats=<n> machines=[...]".
    static std::string documentSummary(const MeshArrangement& document);
    // "[" + the distinct IDs, ascending by full value, each cut to 6 characters, joined by "," + "]".
    static std::string machineList(const std::set<std::string>& machineIDs);
    // "<machine 6>:<uuid 8, or fallback 8 when the UUID is empty>".
    static std::string screenLabel(const ScreenID& screen);
    // "[" + the labels joined by " " + "]".
    static std::string labelList(const std::vector<ScreenID>& screens);
    // The first n user-perceived characters, or the whole text when shorter.
    static std::string firstCharacters(const std::string& text, size_t n);

private:
    MeshArrangementCoordinator(std::shared_ptr<MeshArrangementStore> store, std::string selfMachineID);

    // One repair worked out from the current document; superseded when another change became current
    // before it was committed.
    std::optional<Effect> repairOwnSeatsOnce(const ScreenFrameMap& localFrames,
                                             const std::set<MachineID>& pairedMachines);
    // Both commits; `base` checked when given.
    CommitOutcome commit(const std::vector<MeshSeat>& seats, const std::optional<MeshArrangement>* base);

    struct State {
        ScreenSizeMap sizes;
        std::optional<MeshArrangement> current;
        std::optional<MeshArrangement> held;
        uint64_t highestSeen = 0;
        std::map<std::string, uint64_t> legacyWatermarks;
        bool didMigrateLegacy = false;
        bool didSeed = false;
        std::optional<std::string> seedEditor;
        bool seedTookInOthers = false;
        std::unordered_set<ScreenID> lastLiveOwnScreens;
        // Store writes are serialised without holding any lock across the store call: the newest document
        // waiting to be written, whether some caller is writing now, and the stamp last written.
        std::optional<MeshArrangement> pendingWrite;
        bool writing = false;
        std::optional<MeshStamp> lastWritten;
    };

    // Under the lock: queue `document` for the store unless an equal or newer one is already queued or
    // written. True when the caller must drain the queue (no one else is writing).
    bool queueWriteLocked(const MeshArrangement& document);
    // Outside the lock: write queued documents until none is left.
    void drainWrites();
    // Both of the above for one document.
    void persist(const MeshArrangement& document);

    // Under the lock: hold the document when nothing, or something older, is held.
    static bool holdLocked(State& state, const MeshArrangement& document);

    // The display ID of a screen: the exact key, else the smallest-sortKey key that isSameScreen it.
    static std::optional<uint32_t> displayIDFor(const ScreenID& screen,
                                                const std::unordered_map<ScreenID, uint32_t>& displayIDs);
    Effect mergeLegacyArrangement(const std::vector<WireDisplayVirtualOrigin>& origins,
                                  const std::string& from,
                                  const std::unordered_map<ScreenID, uint32_t>& displayIDs);
    Effect seedFromLegacyOrigins(const std::vector<WireDisplayVirtualOrigin>& origins,
                                 const std::unordered_map<ScreenID, uint32_t>& displayIDs);

    // Reconsiders the held document; the effects of an applied one.
    std::vector<Effect> reconsiderHeld();

    const std::shared_ptr<MeshArrangementStore> store_;
    const std::string selfMachineID_;
    mutable std::mutex lock_;
    State state_;
};

}  // namespace ferrovel
