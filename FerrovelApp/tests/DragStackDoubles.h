#pragma once
// Recording stand-ins for the parts the drag owner works through: the handoff transport, the payload
// host, the seam committer, the input authority, the feedback presenter and the deadline scheduler,
// plus counting IDs; and for the parts the input authority works through: its effect applier, the peer
// control claimer and a journalling pass-through to the drag boundary (the remote control sink). Each double
// records what it was asked, in order, into its own list and into an optional shared journal, so a test can
// check the order of calls across parts. The transport and the payload host can also answer: the transport
// hands what it sends to a carrier (the drag gesture bus of FerrovelCore's tests carries it to another
// owner's transport), and the host replies to probes, captures, ghost launches and finishes. The bodies
// are in DragStackDoubles.cpp: every drag test batch includes this.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelApp/DragGestureOwner/DragClock.h"
#include "FerrovelApp/DragGestureOwner/DragDeadlineScheduler.h"
#include "FerrovelApp/DragGestureOwner/DragGestureFeedbackPresenting.h"
#include "FerrovelApp/DragGestureOwner/DragInputAuthority.h"
#include "FerrovelApp/DragGestureOwner/DragInputAuthorityRouting.h"
#include "FerrovelApp/DragGestureOwner/DragPayloadHosting.h"
#include "FerrovelApp/DragGestureOwner/DragSeamCommitting.h"
#include "FerrovelNet/DragLink/DragHandoffTransporting.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel::drag_doubles {

// The calls of every double that shares it, as "part.call(args)" lines, in order. Thread-safe.
class DragCallJournal {
public:
    void add(std::string line);
    std::vector<std::string> lines() const;
    std::vector<std::string> take();
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

std::string dragIDText(const DragSessionID& id);
std::string pointText(Point p);

// Session and hop IDs from one counter, with a fixed high word; request IDs from another.
class CountingDragIDs final : public DragIDGenerating {
public:
    explicit CountingDragIDs(uint64_t high = 0x100);
    DragSessionID nextSessionID() override;
    DragHopID nextHopID() override;
    DragProviderRequestID nextRequestID() override;

private:
    const uint64_t high_;
    std::mutex mutex_;
    uint64_t next_ = 0;
    uint64_t nextRequest_ = 0;
};

// A handoff transport that records every send and answers a chosen outcome per message kind (sent
// by default). Linked to another, what it sends arrives at the other's gesture handler on the main
// queue, through the wire form.
class RecordingDragTransport final : public DragHandoffTransporting {
public:
    struct Sent {
        DragGestureMessage message;
        MachineID to;
        bool operator==(const Sent&) const = default;
    };

    explicit RecordingDragTransport(MachineID self, std::shared_ptr<DragCallJournal> journal = nullptr);

    // ---- set up by tests ----
    // The outcome sends of that message kind (its wire kind code) meet from now on.
    void refuse(uint8_t kindCode, DragHandoffSendOutcome outcome);
    void setPeers(std::set<MachineID> linked, std::set<MachineID> capable, std::set<MachineID> negotiated);
    void setPeers(std::set<MachineID> all);
    // From now on a message that is sent goes to the carrier, which answers whether it could take it
    // (noSession when not); the drag gesture bus is the usual carrier.
    using Carrier = std::function<bool(const DragGestureMessage&, const MachineID& to)>;
    void setCarrier(Carrier carrier);
    // What the transport's own threads would deliver.
    void deliverGesture(const MachineID& from, const DragGestureMessage& message);
    void deliverRecord(const MachineID& from, const DragHandoffRecord& record);
    void losePeer(const MachineID& peer);

    // The outcome sends of handoff records of that kind meet from now on.
    void refuseResult(DragHandoffRecordKind kind, DragHandoffSendOutcome outcome);

    // ---- read by tests ----
    struct SentRecord {
        DragHandoffRecord record;
        MachineID to;
    };
    // The handoff records that were sent, in order.
    std::vector<SentRecord> results() const;
    std::vector<Sent> sent() const;
    std::vector<DragSessionID> forgotten() const;
    bool hasHandlers() const;

    // ---- DragHandoffTransporting ----
    DragHandoffSendOutcome sendGesture(const DragGestureMessage& message, const MachineID& peer) override;
    DragHandoffSendOutcome sendResult(const DragHandoffRecord& record, const MachineID& peer) override;
    void forgetGesture(const DragSessionID& gestureID) override;
    std::set<MachineID> linkedPeers() override;
    std::set<MachineID> capablePeers() override;
    std::set<MachineID> negotiatedPeers() override;
    void setOnGesture(GestureHandler handler) override;
    void setOnRecord(RecordHandler handler) override;
    void setOnPeerLost(PeerLostHandler handler) override;

private:
    void note(std::string line);

    const MachineID self_;
    const std::shared_ptr<DragCallJournal> journal_;
    mutable std::mutex mutex_;
    std::map<uint8_t, DragHandoffSendOutcome> outcomes_;
    std::set<MachineID> linked_, capable_, negotiated_;
    std::vector<Sent> sent_;
    std::map<DragHandoffRecordKind, DragHandoffSendOutcome> resultOutcomes_;
    std::vector<SentRecord> results_;
    std::vector<DragSessionID> forgotten_;
    GestureHandler onGesture_;
    RecordHandler onRecord_;
    PeerLostHandler onPeerLost_;
    Carrier carrier_;
};

// A payload host that records every call, keeps the ghost sessions a test gives it, and fires its
// callbacks when told. With `answerOn` set it answers by itself, on that queue: a probe or capture with
// a one-item manifest, a ghost launch with ghostReady (and a hosting session), a finish with
// drainFinished.
class RecordingPayloadHost final : public DragPayloadHosting {
public:
    explicit RecordingPayloadHost(MachineID self, std::shared_ptr<DragCallJournal> journal = nullptr);

    std::vector<std::string> calls;
    std::map<DragSessionID, GhostSession> sessions;
    std::shared_ptr<platform::DispatchQueue> answerOn;
    // Called after every call is recorded, with its line: a test can act from inside an effect.
    std::function<void(const std::string&)> onCall;

    // ---- the callbacks, fired by tests ----
    ManifestCallback onProbed, onCaptured;
    FailureCallback onProbeFailed, onCaptureFailed;
    GenerationCallback onGhostReady;
    GenerationFailureCallback onGhostLaunchFailed, onPayloadFailed;
    GhostEndedCallback onGhostEnded;
    GestureCallback onDrainFinished;

    bool hasOwnerCallbacks() const;

    // A one-item manifest this Mac would probe or capture for the gesture.
    DragManifest manifestFor(const DragSessionID& g) const;

    // ---- DragPayloadHosting ----
    void probe(const DragSessionID& g) override;
    void capture(const DragSessionID& g, uint64_t generation) override;
    void launchGhost(const DragSessionID& g, uint64_t generation, const DragManifest&, Point entry,
                     const MachineID& source, const MachineID& from) override;
    void retireGhost(const DragSessionID& g) override;
    void beginServing(const DragSessionID& g, const DragManifest&) override;
    void finishHost(const DragSessionID& g, const DragGestureOutcome&) override;
    void finishSource(const DragSessionID& g, const DragGestureOutcome&) override;
    void forget(const DragSessionID& g) override;
    void retireAll() override;
    void handle(const DragHandoffRecord&, const MachineID& from) override;
    void peerLost(const MachineID& peer) override;
    std::optional<GhostSession> ghostSession(const DragSessionID& g) const override;
    void noteCarriedBack() override;
    void noteDropAccepted(const DragSessionID& g) override;
    void noteDropAbandoned(const DragSessionID& g) override;
    void cancelServing(const DragSessionID& g) override;
    void setOnProbed(ManifestCallback c) override;
    void setOnProbeFailed(FailureCallback c) override;
    void setOnCaptured(ManifestCallback c) override;
    void setOnCaptureFailed(FailureCallback c) override;
    void setOnGhostReady(GenerationCallback c) override;
    void setOnGhostLaunchFailed(GenerationFailureCallback c) override;
    void setOnGhostEnded(GhostEndedCallback c) override;
    void setOnDrainFinished(GestureCallback c) override;
    void setOnPayloadFailed(GenerationFailureCallback c) override;

    // Whether retireGhost takes the proxy away (as the real host does).
    bool retireDropsProxy = true;

private:
    void answer(std::function<void()> reply);
    void drain(const DragSessionID& g);
    void note(std::string line);

    const MachineID self_;
    const std::shared_ptr<DragCallJournal> journal_;
};

// A seam committer answering a chosen commit result, with the cursor points a test gives it.
class RecordingSeamCommitter final : public DragSeamCommitting {
public:
    explicit RecordingSeamCommitter(std::shared_ptr<DragCallJournal> journal = nullptr);

    bool commitAnswer = true;
    std::map<MachineID, Point> cursors;
    std::vector<std::string> calls;

    bool commitSeam(uint64_t token) override;
    bool rollbackSeam(uint64_t token) override;
    void notePeerTransferableDrag(const MachineID& peer, uint64_t generation, bool isActive) override;
    std::optional<Point> localCursor(const MachineID& onPeer) override;

private:
    void note(std::string line);
    const std::shared_ptr<DragCallJournal> journal_;
};

// Both sides of the drag input authority: claims answered from a list (then `claimAnswer`), and a
// committed gesture the test sets or that accepted commits set.
class RecordingInputAuthority final : public DragControlRouting, public DragInputAuthorityRouting {
public:
    explicit RecordingInputAuthority(std::shared_ptr<DragCallJournal> journal = nullptr);

    bool claimAnswer = true;
    std::deque<bool> claimAnswers;  // used first, one per claim
    std::optional<DragSessionID> committed;
    std::vector<std::string> calls;

    bool claimControl(const MachineID& peer, Point entry, const DragSessionID& g) override;
    void releaseControl(const MachineID& peer, const DragSessionID& g) override;
    std::optional<DragSessionID> committedGestureID() override;
    void commitControl(const MachineID& peer, Point entry, const DragSessionID& g, uint64_t generation,
                       bool afterRelease) override;
    bool releaseCommittedDrag(const DragSessionID& g, Point homeEntry) override;
    void returnOrdinaryControlHome(Point entry, const DragSessionID& g) override;
    void retireControlAsOrdinary(const DragSessionID& g) override;
    void routeMouseUp(const DragSessionID& g, uint64_t generation) override;
    void abandonCommittedDrag() override;

private:
    void note(std::string line);
    const std::shared_ptr<DragCallJournal> journal_;
};

// Records every feedback value, with the name the owner's peerName gives the Mac it names.
class RecordingFeedbackPresenter final : public DragGestureFeedbackPresenting {
public:
    explicit RecordingFeedbackPresenter(std::shared_ptr<DragCallJournal> journal = nullptr);

    std::vector<DragGestureFeedback> presented;
    std::vector<std::string> names;  // peerName of the Mac a hopRefused names, "" for other cases

    void present(const DragGestureFeedback& feedback, const PeerName& peerName) override;
    std::vector<DragGestureFeedback::Kind> kinds() const;

private:
    const std::shared_ptr<DragCallJournal> journal_;
};

// A scheduler that keeps what it is asked to arm and fires only when the test says so, from the
// test's thread, as if the timer's handler ran on the scheduler's queue.
class RecordingDeadlineScheduler final : public DragDeadlineScheduling {
public:
    std::map<uint64_t, uint64_t> armed;  // token -> delay, while armed
    std::vector<std::string> calls;

    void schedule(uint64_t token, uint64_t afterNanos, std::function<void()> fire) override;
    void cancel(uint64_t token) override;
    uint64_t nextToken() override;
    // Runs the handler scheduled under the token, even when cancelled since (a fire already on its way);
    // false when the token was never scheduled.
    bool fire(uint64_t token);

private:
    uint64_t lastToken_ = 0;
    std::map<uint64_t, std::function<void()>> handlers_;
};

// ---- the input authority's parts ----

std::string effectText(const DragInputAuthorityState::Effect& e);

// Records each list it is handed as "gesture: effect effect ...", answering `answer` (thread-safe).
class RecordingEffectApplier final : public DragInputEffectApplying {
public:
    explicit RecordingEffectApplier(std::shared_ptr<DragCallJournal> journal = nullptr);

    std::atomic<bool> answer{true};

    bool apply(const DragInputAuthorityState::Effects& effects, const DragSessionID& g) override;
    // The lists applied since the last take.
    std::vector<std::string> take();

private:
    const std::shared_ptr<DragCallJournal> journal_;
    std::mutex mutex_;
    std::vector<std::string> lists_;
};

// A claimer that records every verb and answers claims from a script (then `claimAnswer`); releases
// answer true. Thread-safe.
class ScriptedPeerControl final : public DragPeerControlClaiming {
public:
    explicit ScriptedPeerControl(std::shared_ptr<DragCallJournal> journal = nullptr);

    void script(std::deque<bool> answers, bool then = true);
    std::vector<std::string> calls() const;

    bool claim(const std::string& peer, Point entry) override;
    bool releaseKeepingBulkTransfers(const std::string& peer) override;
    bool returnPointerHomeKeepingBulkTransfers(const std::string& peer) override;
    bool claimForGesture(const std::string& peer, Point entry, const DragSessionID& g) override;
    bool releaseForGesture(const std::string& peer, const DragSessionID& g) override;

private:
    bool claimed(std::string line);
    bool note(std::string line);

    const std::shared_ptr<DragCallJournal> journal_;
    mutable std::mutex mutex_;
    std::deque<bool> claimAnswers_;
    bool claimAnswer_ = true;
    std::vector<std::string> calls_;
};

// Passes every drag boundary operation on to the real one (the remote control sink), journalling the
// ones that change something as "sink.call(args)"; token reads are not journalled.
class JournallingBoundary final : public DragBoundaryRealizing {
public:
    JournallingBoundary(std::shared_ptr<DragBoundaryRealizing> inner,
                        std::shared_ptr<DragCallJournal> journal);

    void commitDragAuthority(const DragSessionID& g, const std::string& peer, uint64_t generation) override;
    void routeDragMouseUp(const DragSessionID& g, uint64_t generation) override;
    void releaseDragAuthority(const DragSessionID& g) override;
    bool returnOrdinaryControlHome(Point entry) override;
    void settleDragBoundary(const DragSessionID& g, uint64_t generation) override;
    bool returnHome(bool keepPrimaryButton, ReturnWarp warp, bool clearDragAuthority) override;
    std::optional<DragAuthorityToken> dragAuthority() const override;
    bool clearDragAuthority(const DragSessionID& g, uint64_t generation) override;

private:
    const std::shared_ptr<DragBoundaryRealizing> inner_;
    const std::shared_ptr<DragCallJournal> journal_;
};

}  // namespace ferrovel::drag_doubles
