/*
 * Test doubles that write down the calls made on them as lines of text and answer from values the
 * test sets. Those given the same DragCallJournal add to one list, so a test can check the order
 * of calls across several of them; prefixes such as "transport." or "payload." tell them apart.
 * The transport and the payload host also keep the handlers installed on them, through which
 * events and replies go back. The journal, ID source, transport, effect applier and peer control
 * take a lock; the other recorders do not, so calls to those must not overlap.
 */
#include "FerrovelApp/tests/DragStackDoubles.h"

namespace ferrovel::drag_doubles {

void DragCallJournal::add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

std::vector<std::string> DragCallJournal::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

// Reads and empties the list under one lock, so a line added by another thread lands in this batch
// or the next and is not lost between the two.
std::vector<std::string> DragCallJournal::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
}

void DragCallJournal::clear() {
    take();
}

std::string dragIDText(const DragSessionID& id) {
    return std::to_string(id.high) + "-" + std::to_string(id.low);
}

// Prints coordinates without trailing zeros, so expected lines can be written by hand. 1279
// becomes "1279.000000", then "1279.", then "1279"; 12.5 becomes "12.5". Values that differ only
// past the sixth decimal print alike.
std::string pointText(Point p) {
    auto number = [](double v) {
        std::string s = std::to_string(v);
        // The text from to_string has a decimal point, which stops the search, so zeros of the
        // whole part stay: 100 keeps both of its own.
        s.erase(s.find_last_not_of('0') + 1);
        if (!s.empty() && s.back() == '.')
            s.pop_back();
        return s;
    };
    return "(" + number(p.x) + "," + number(p.y) + ")";
}

CountingDragIDs::CountingDragIDs(uint64_t high)
    : high_(high) {}

// Sessions and hops draw on one counter: if a session gets the low half 4, a hop asked for next
// gets 5. An added or dropped request of either sort shifts the numbers that follow.
DragSessionID CountingDragIDs::nextSessionID() {
    std::lock_guard lock(mutex_);
    return DragSessionID{high_, ++next_};
}

DragHopID CountingDragIDs::nextHopID() {
    std::lock_guard lock(mutex_);
    return DragHopID{high_, ++next_};
}

// Requests have their own counter, so asking for one leaves the session and hop numbers as they
// were.
DragProviderRequestID CountingDragIDs::nextRequestID() {
    std::lock_guard lock(mutex_);
    return DragProviderRequestID{++nextRequest_};
}

RecordingDragTransport::RecordingDragTransport(MachineID self, std::shared_ptr<DragCallJournal> journal)
    : self_(std::move(self)), journal_(std::move(journal)) {}

// The outcome holds for every later gesture message of this kind until it is set again; setting a
// sent outcome lifts the refusal.
void RecordingDragTransport::refuse(uint8_t kindCode, DragHandoffSendOutcome outcome) {
    std::lock_guard lock(mutex_);
    outcomes_[kindCode] = outcome;
}

// Nothing requires one set to lie within another, so a test can have a peer that is linked but not
// capable, or capable but not negotiated.
void RecordingDragTransport::setPeers(std::set<MachineID> linked, std::set<MachineID> capable,
                                      std::set<MachineID> negotiated) {
    std::lock_guard lock(mutex_);
    linked_ = std::move(linked);
    capable_ = std::move(capable);
    negotiated_ = std::move(negotiated);
}

void RecordingDragTransport::setPeers(std::set<MachineID> all) {
    setPeers(all, all, all);
}

void RecordingDragTransport::setCarrier(Carrier carrier) {
    std::lock_guard lock(mutex_);
    carrier_ = std::move(carrier);
}

// Plays an incoming message on the calling thread. The handler is copied under the lock and called
// after it is released, because it may send through this same transport, whose methods take the
// same mutex. With no handler set, the message is dropped.
void RecordingDragTransport::deliverGesture(const MachineID& from, const DragGestureMessage& message) {
    GestureHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = onGesture_;
    }
    if (handler)
        handler(from, message);
}

void RecordingDragTransport::deliverRecord(const MachineID& from, const DragHandoffRecord& record) {
    RecordHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = onRecord_;
    }
    if (handler)
        handler(from, record);
}

// Tells the handler and nothing more: the peer stays in the linked, capable and negotiated sets
// until the test calls setPeers.
void RecordingDragTransport::losePeer(const MachineID& peer) {
    PeerLostHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = onPeerLost_;
    }
    if (handler)
        handler(peer);
}

// Kept apart from the outcomes for gestures, so refusing a gesture kind leaves results going
// through, and the other way round.
void RecordingDragTransport::refuseResult(DragHandoffRecordKind kind, DragHandoffSendOutcome outcome) {
    std::lock_guard lock(mutex_);
    resultOutcomes_[kind] = outcome;
}

auto RecordingDragTransport::results() const -> std::vector<SentRecord> {
    std::lock_guard lock(mutex_);
    return results_;
}

auto RecordingDragTransport::sent() const -> std::vector<Sent> {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::vector<DragSessionID> RecordingDragTransport::forgotten() const {
    std::lock_guard lock(mutex_);
    return forgotten_;
}

// False as soon as one of the three is missing, so it shows complete wiring; a false answer does
// not prove that all three were removed.
bool RecordingDragTransport::hasHandlers() const {
    std::lock_guard lock(mutex_);
    return onGesture_ && onRecord_ && onPeerLost_;
}

// The scripted outcome comes first, and the carrier is asked only if that outcome would send. A
// carrier that answers false turns it into noSession. Messages that fail stay out of sent(), but
// their line still goes to the journal.
DragHandoffSendOutcome RecordingDragTransport::sendGesture(const DragGestureMessage& message, const MachineID& peer) {
    DragHandoffSendOutcome outcome = DragHandoffSendOutcome::of(DragHandoffSendOutcome::Kind::sent);
    Carrier carrier;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = outcomes_.find(message.kindCode()); it != outcomes_.end())
            outcome = it->second;
        // Copied so that it runs without the lock: a carrier may hand the message to another
        // transport, whose handler may answer through this one before the call returns.
        carrier = carrier_;
    }
    if (outcome.didSend() && carrier && !carrier(message, peer))
        outcome = DragHandoffSendOutcome::of(DragHandoffSendOutcome::Kind::noSession);
    if (outcome.didSend()) {
        std::lock_guard lock(mutex_);
        // Added after the carrier has run. If the carrier leads to further sends from this
        // transport, those come before this message both here and in the journal.
        sent_.push_back({message, peer});
    }
    note("transport.sendGesture(" + message.traceLabel() + "," + peer.raw + ")");
    return outcome;
}

// No carrier is involved: a result that counts as sent is just kept for results(), and a test that
// wants it to arrive has to deliver it. The journal line names the peer but not the kind of
// record.
DragHandoffSendOutcome RecordingDragTransport::sendResult(const DragHandoffRecord& record, const MachineID& peer) {
    DragHandoffSendOutcome outcome = DragHandoffSendOutcome::of(DragHandoffSendOutcome::Kind::sent);
    {
        std::lock_guard lock(mutex_);
        if (const auto it = resultOutcomes_.find(record.kind()); it != resultOutcomes_.end())
            outcome = it->second;
        if (outcome.didSend())
            results_.push_back({record, peer});
    }
    note("transport.sendResult(" + peer.raw + ")");
    return outcome;
}

void RecordingDragTransport::forgetGesture(const DragSessionID& gestureID) {
    {
        std::lock_guard lock(mutex_);
        forgotten_.push_back(gestureID);
    }
    note("transport.forgetGesture(" + dragIDText(gestureID) + ")");
}

std::set<MachineID> RecordingDragTransport::linkedPeers() {
    std::lock_guard lock(mutex_);
    return linked_;
}

std::set<MachineID> RecordingDragTransport::capablePeers() {
    std::lock_guard lock(mutex_);
    return capable_;
}

std::set<MachineID> RecordingDragTransport::negotiatedPeers() {
    std::lock_guard lock(mutex_);
    return negotiated_;
}

void RecordingDragTransport::setOnGesture(GestureHandler handler) {
    std::lock_guard lock(mutex_);
    onGesture_ = std::move(handler);
}

void RecordingDragTransport::setOnRecord(RecordHandler handler) {
    std::lock_guard lock(mutex_);
    onRecord_ = std::move(handler);
}

void RecordingDragTransport::setOnPeerLost(PeerLostHandler handler) {
    std::lock_guard lock(mutex_);
    onPeerLost_ = std::move(handler);
}

void RecordingDragTransport::note(std::string line) {
    if (journal_)
        journal_->add(std::move(line));
}

RecordingPayloadHost::RecordingPayloadHost(MachineID self, std::shared_ptr<DragCallJournal> journal)
    : self_(std::move(self)), journal_(std::move(journal)) {}

// True only while all nine callbacks are set, so one that was left out of the wiring is enough to
// make it false.
bool RecordingPayloadHost::hasOwnerCallbacks() const {
    return onProbed && onCaptured && onProbeFailed && onCaptureFailed && onGhostReady &&
           onGhostLaunchFailed && onPayloadFailed && onGhostEnded && onDrainFinished;
}

// Probe and capture both answer with this one-item manifest. Its generation is 1 whatever
// generation capture was given; the number asked for shows only in the recorded line.
DragManifest RecordingPayloadHost::manifestFor(const DragSessionID& g) const {
    DragManifest m;
    m.sessionID = g;
    m.generation = 1;
    m.sourceMachineID = self_;
    m.preview = {1, "public.plain-text"};
    m.items = {DragManifestItem{
        1,
        "notes.txt",
        {DragRepresentationDescriptor{
            {1}, "public.plain-text", DragStorageClass::directFile, 12, "notes.txt", Bytes(32, 0x5A)}}}};
    return m;
}

void RecordingPayloadHost::probe(const DragSessionID& g) {
    note("payload.probe(" + dragIDText(g) + ")");
    // The callback is looked up when the reply runs, not here, so one that is replaced or removed
    // while the reply waits takes effect.
    answer([this, g] {
        if (onProbed)
            onProbed(g, manifestFor(g));
    });
}

void RecordingPayloadHost::capture(const DragSessionID& g, uint64_t generation) {
    note("payload.capture(" + dragIDText(g) + "," + std::to_string(generation) + ")");
    answer([this, g] {
        if (onCaptured)
            onCaptured(g, manifestFor(g));
    });
}

void RecordingPayloadHost::launchGhost(const DragSessionID& g, uint64_t generation, const DragManifest&,
                                       Point entry, const MachineID& source, const MachineID& from) {
    note("payload.launchGhost(" + dragIDText(g) + "," + std::to_string(generation) + "," +
         pointText(entry) + "," + source.raw + "," + from.raw + ")");
    // Without a queue there is neither a reply nor a session, so ghostSession answers nullopt
    // until the test puts an entry into sessions itself.
    if (!answerOn)
        return;
    // Stored before the reply is queued, so ghostSession already finds the session when
    // onGhostReady runs. A second launch for the same gesture overwrites the entry.
    sessions[g] = GhostSession{true, generation, false, true};
    answer([this, g, generation] {
        if (onGhostReady)
            onGhostReady(g, generation);
    });
}

// Keeps the session and clears holdsProxy at most. With retireDropsProxy off, the proxy is still
// held after the retire, so a test can see how its caller copes with that.
void RecordingPayloadHost::retireGhost(const DragSessionID& g) {
    note("payload.retireGhost(" + dragIDText(g) + ")");
    if (const auto it = sessions.find(g); it != sessions.end() && retireDropsProxy)
        it->second.holdsProxy = false;
}

void RecordingPayloadHost::beginServing(const DragSessionID& g, const DragManifest&) {
    note("payload.beginServing(" + dragIDText(g) + ")");
}

// The outcome is neither used nor recorded. The end of the drain is reported through the queue,
// and the session stays until forget or retireAll removes it.
void RecordingPayloadHost::finishHost(const DragSessionID& g, const DragGestureOutcome&) {
    note("payload.finishHost(" + dragIDText(g) + ")");
    drain(g);
}

// Drains just as finishHost does, so a gesture finished in both roles gets two onDrainFinished
// calls.
void RecordingPayloadHost::finishSource(const DragSessionID& g, const DragGestureOutcome&) {
    note("payload.finishSource(" + dragIDText(g) + ")");
    drain(g);
}

void RecordingPayloadHost::forget(const DragSessionID& g) {
    note("payload.forget(" + dragIDText(g) + ")");
    sessions.erase(g);
}

// Drops the sessions without calling onGhostEnded or onDrainFinished; replies already queued still
// run.
void RecordingPayloadHost::retireAll() {
    note("payload.retireAll()");
    sessions.clear();
}

void RecordingPayloadHost::handle(const DragHandoffRecord&, const MachineID& from) {
    note("payload.handle(" + from.raw + ")");
}

void RecordingPayloadHost::peerLost(const MachineID& peer) {
    note("payload.peerLost(" + peer.raw + ")");
}

// Returns a copy and records nothing, so asking repeatedly does not disturb an expected list of
// calls.
auto RecordingPayloadHost::ghostSession(const DragSessionID& g) const -> std::optional<GhostSession> {
    const auto it = sessions.find(g);
    if (it == sessions.end())
        return std::nullopt;
    return it->second;
}

void RecordingPayloadHost::noteCarriedBack() {
    note("payload.noteCarriedBack()");
}

void RecordingPayloadHost::noteDropAccepted(const DragSessionID& g) {
    note("payload.noteDropAccepted(" + dragIDText(g) + ")");
}

void RecordingPayloadHost::noteDropAbandoned(const DragSessionID& g) {
    note("payload.noteDropAbandoned(" + dragIDText(g) + ")");
}

void RecordingPayloadHost::cancelServing(const DragSessionID& g) {
    note("payload.cancelServing(" + dragIDText(g) + ")");
}

void RecordingPayloadHost::setOnProbed(ManifestCallback c) {
    onProbed = std::move(c);
}

void RecordingPayloadHost::setOnProbeFailed(FailureCallback c) {
    onProbeFailed = std::move(c);
}

void RecordingPayloadHost::setOnCaptured(ManifestCallback c) {
    onCaptured = std::move(c);
}

void RecordingPayloadHost::setOnCaptureFailed(FailureCallback c) {
    onCaptureFailed = std::move(c);
}

void RecordingPayloadHost::setOnGhostReady(GenerationCallback c) {
    onGhostReady = std::move(c);
}

void RecordingPayloadHost::setOnGhostLaunchFailed(GenerationFailureCallback c) {
    onGhostLaunchFailed = std::move(c);
}

void RecordingPayloadHost::setOnGhostEnded(GhostEndedCallback c) {
    onGhostEnded = std::move(c);
}

void RecordingPayloadHost::setOnDrainFinished(GestureCallback c) {
    onDrainFinished = std::move(c);
}

void RecordingPayloadHost::setOnPayloadFailed(GenerationFailureCallback c) {
    onPayloadFailed = std::move(c);
}

// Replies go through the queue, so the caller's method returns before its answer comes if the
// queue is run later. With no queue the reply is dropped, and the test calls the callbacks itself.
// The replies hold a plain pointer to this host, which has to outlive those still waiting.
void RecordingPayloadHost::answer(std::function<void()> reply) {
    if (answerOn)
        answerOn->async(std::move(reply));
}

void RecordingPayloadHost::drain(const DragSessionID& g) {
    answer([this, g] {
        if (onDrainFinished)
            onDrainFinished(g);
    });
}

// The hook comes last, so it finds the line already in calls and in the journal. Methods note
// themselves before they act: during launchGhost, the hook runs before the session is stored.
void RecordingPayloadHost::note(std::string line) {
    calls.push_back(line);
    if (journal_)
        journal_->add(line);
    if (onCall)
        onCall(line);
}

RecordingSeamCommitter::RecordingSeamCommitter(std::shared_ptr<DragCallJournal> journal)
    : journal_(std::move(journal)) {}

// The answer comes from commitAnswer, whatever the token; rollbackSeam below answers true for any
// token.
bool RecordingSeamCommitter::commitSeam(uint64_t token) {
    note("seams.commitSeam(" + std::to_string(token) + ")");
    return commitAnswer;
}

bool RecordingSeamCommitter::rollbackSeam(uint64_t token) {
    note("seams.rollbackSeam(" + std::to_string(token) + ")");
    return true;
}

void RecordingSeamCommitter::notePeerTransferableDrag(const MachineID& peer, uint64_t generation, bool isActive) {
    note("seams.notePeerTransferableDrag(" + peer.raw + "," + std::to_string(generation) + "," +
         (isActive ? "true" : "false") + ")");
}

std::optional<Point> RecordingSeamCommitter::localCursor(const MachineID& onPeer) {
    note("seams.localCursor(" + onPeer.raw + ")");
    const auto it = cursors.find(onPeer);
    if (it == cursors.end())
        return std::nullopt;
    return it->second;
}

void RecordingSeamCommitter::note(std::string line) {
    calls.push_back(line);
    if (journal_)
        journal_->add(std::move(line));
}

RecordingInputAuthority::RecordingInputAuthority(std::shared_ptr<DragCallJournal> journal)
    : journal_(std::move(journal)) {}

// Queued answers are used up in order before claimAnswer applies. With claimAnswers {false, true}
// and claimAnswer false, four claims get false, true, false, false.
bool RecordingInputAuthority::claimControl(const MachineID& peer, Point entry, const DragSessionID& g) {
    bool answer = claimAnswer;
    if (!claimAnswers.empty()) {
        answer = claimAnswers.front();
        claimAnswers.pop_front();
    }
    note("control.claimControl(" + peer.raw + "," + pointText(entry) + "," + dragIDText(g) + ")");
    return answer;
}

// Leaves committed as it is; giving up a committed drag goes through the methods further down.
void RecordingInputAuthority::releaseControl(const MachineID& peer, const DragSessionID& g) {
    note("control.releaseControl(" + peer.raw + "," + dragIDText(g) + ")");
}

std::optional<DragSessionID> RecordingInputAuthority::committedGestureID() {
    return committed;
}

void RecordingInputAuthority::commitControl(const MachineID& peer, Point entry, const DragSessionID& g,
                                            uint64_t generation, bool afterRelease) {
    note("input.commitControl(" + peer.raw + "," + pointText(entry) + "," + dragIDText(g) + "," +
         std::to_string(generation) + "," + (afterRelease ? "afterRelease" : "fresh") + ")");
    // The first commit stands: one for another gesture is recorded but does not replace the
    // gesture already held.
    if (!committed)
        committed = g;
}

bool RecordingInputAuthority::releaseCommittedDrag(const DragSessionID& g, Point homeEntry) {
    note("input.releaseCommittedDrag(" + dragIDText(g) + "," + pointText(homeEntry) + ")");
    // Needs the exact gesture. With nothing committed the comparison is unequal too, so the call
    // answers false, though it has been recorded.
    if (committed != g)
        return false;
    committed.reset();
    return true;
}

void RecordingInputAuthority::returnOrdinaryControlHome(Point entry, const DragSessionID& g) {
    note("input.returnOrdinaryControlHome(" + pointText(entry) + "," + dragIDText(g) + ")");
}

void RecordingInputAuthority::retireControlAsOrdinary(const DragSessionID& g) {
    note("input.retireControlAsOrdinary(" + dragIDText(g) + ")");
    if (committed == g)
        committed.reset();
}

void RecordingInputAuthority::routeMouseUp(const DragSessionID& g, uint64_t generation) {
    note("input.routeMouseUp(" + dragIDText(g) + "," + std::to_string(generation) + ")");
}

// Clears whatever gesture is committed, unlike the release and retire calls, which have to name
// it.
void RecordingInputAuthority::abandonCommittedDrag() {
    note("input.abandonCommittedDrag()");
    committed.reset();
}

void RecordingInputAuthority::note(std::string line) {
    calls.push_back(line);
    if (journal_)
        journal_->add(std::move(line));
}

RecordingFeedbackPresenter::RecordingFeedbackPresenter(std::shared_ptr<DragCallJournal> journal)
    : journal_(std::move(journal)) {}

// Adds one name for each feedback, empty unless it is a refused hop and a name look-up was passed,
// so presented and names have the same length and match by index.
void RecordingFeedbackPresenter::present(const DragGestureFeedback& feedback, const PeerName& peerName) {
    presented.push_back(feedback);
    std::string name;
    if (const auto* refused = std::get_if<DragGestureFeedback::HopRefused>(&feedback.value);
        refused && peerName)
        name = peerName(refused->peer);
    names.push_back(name);
    if (journal_)
        journal_->add("feedback.present(" + feedback.traceLabel() + ")");
}

std::vector<DragGestureFeedback::Kind> RecordingFeedbackPresenter::kinds() const {
    std::vector<DragGestureFeedback::Kind> out;
    for (const auto& f : presented)
        out.push_back(f.kind());
    return out;
}

// No time passes here: armed holds the delay asked for, and a handler runs when the test calls
// fire. Scheduling a token again replaces both its delay and its handler.
void RecordingDeadlineScheduler::schedule(uint64_t token, uint64_t afterNanos, std::function<void()> fire) {
    calls.push_back("schedule(" + std::to_string(token) + ")");
    armed[token] = afterNanos;
    handlers_[token] = std::move(fire);
}

// Takes the token out of armed but keeps its handler, so fire can still run it. That lets a test
// play a deadline that arrives after its cancel.
void RecordingDeadlineScheduler::cancel(uint64_t token) {
    calls.push_back("cancel(" + std::to_string(token) + ")");
    armed.erase(token);
}

uint64_t RecordingDeadlineScheduler::nextToken() {
    return ++lastToken_;
}

// Answers false only for a token that was not scheduled. The handler is kept afterwards, so the
// same deadline can be fired twice.
bool RecordingDeadlineScheduler::fire(uint64_t token) {
    const auto it = handlers_.find(token);
    if (it == handlers_.end())
        return false;
    armed.erase(token);
    // A copy is run because the handler may schedule the same token again, which would replace the
    // stored function while it is running.
    auto handler = it->second;
    handler();
    return true;
}

// Prints the fields chosen for each kind: one for the peer, entry or generation where it is
// listed, and the bare name for the rest. Tests compare these texts, so a changed spelling here
// changes what they must expect.
std::string effectText(const DragInputAuthorityState::Effect& e) {
    using K = DragInputAuthorityState::Effect::Kind;
    switch (e.kind) {
        case K::setAuthoritativePeer:
            return "setAuthoritativePeer(" + e.peer.raw + "," + std::to_string(e.generation) + ")";
        case K::claimPeerControl:
            return "claimPeerControl(" + e.peer.raw + "," + pointText(e.entry) + ")";
        case K::releasePeerControl:
            return "releasePeerControl(" + e.peer.raw + ")";
        case K::returnPeerPointer:
            return "returnPeerPointer(" + e.peer.raw + ")";
        case K::routeMouseUp:
            return "routeMouseUp(" + e.peer.raw + "," + std::to_string(e.generation) + ")";
        case K::retireAsOrdinaryControl:
            return "retireAsOrdinaryControl(" + e.peer.raw + "," + std::to_string(e.generation) + ")";
        case K::returnHomeAfterExactRelease:
            return "returnHomeAfterExactRelease(" + std::to_string(e.generation) + "," + pointText(e.entry) +
                   ")";
        case K::returnOrdinaryControlHome:
            return "returnOrdinaryControlHome(" + pointText(e.entry) + ")";
        case K::enableSwallow:
            return "enableSwallow";
        case K::decoupleCursor:
            return "decoupleCursor";
        case K::bridgeHeldModifiers:
            return "bridgeHeldModifiers";
        case K::releaseBridgedHolds:
            return "releaseBridgedHolds";
        case K::disableSwallow:
            return "disableSwallow";
        case K::recoupleCursor:
            return "recoupleCursor";
        case K::cancelRouting:
            return "cancelRouting";
        case K::synthesizeLeftMouseUp:
            return "synthesizeLeftMouseUp";
        case K::synthesizeLeftMouseDown:
            return "synthesizeLeftMouseDown";
    }
    return "?";
}

RecordingEffectApplier::RecordingEffectApplier(std::shared_ptr<DragCallJournal> journal)
    : journal_(std::move(journal)) {}

// Makes one line per call, so effects applied together stay together: gesture {1, 2} with two
// effects gives "1-2: enableSwallow decoupleCursor". An empty list is recorded as well, as "1-2:".
// The return value is the preset answer, whatever the effects are.
bool RecordingEffectApplier::apply(const DragInputAuthorityState::Effects& effects, const DragSessionID& g) {
    std::string line = dragIDText(g) + ":";
    for (const auto& e : effects)
        line += " " + effectText(e);
    {
        std::lock_guard lock(mutex_);
        lists_.push_back(line);
    }
    if (journal_)
        journal_->add("applier.apply(" + line + ")");
    return answer;
}

std::vector<std::string> RecordingEffectApplier::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lists_, {});
}

ScriptedPeerControl::ScriptedPeerControl(std::shared_ptr<DragCallJournal> journal)
    : journal_(std::move(journal)) {}

// Replaces answers left over from an earlier script; once the new ones are used up, further claims
// get the value of then.
void ScriptedPeerControl::script(std::deque<bool> answers, bool then) {
    std::lock_guard lock(mutex_);
    claimAnswers_ = std::move(answers);
    claimAnswer_ = then;
}

std::vector<std::string> ScriptedPeerControl::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

bool ScriptedPeerControl::claim(const std::string& peer, Point entry) {
    return claimed("peer.claim(" + peer + "," + pointText(entry) + ")");
}

bool ScriptedPeerControl::releaseKeepingBulkTransfers(const std::string& peer) {
    return note("peer.releaseKeepingBulkTransfers(" + peer + ")");
}

bool ScriptedPeerControl::returnPointerHomeKeepingBulkTransfers(const std::string& peer) {
    return note("peer.returnPointerHomeKeepingBulkTransfers(" + peer + ")");
}

bool ScriptedPeerControl::claimForGesture(const std::string& peer, Point entry, const DragSessionID& g) {
    return claimed("peer.claimForGesture(" + peer + "," + pointText(entry) + "," + dragIDText(g) + ")");
}

bool ScriptedPeerControl::releaseForGesture(const std::string& peer, const DragSessionID& g) {
    return note("peer.releaseForGesture(" + peer + "," + dragIDText(g) + ")");
}

// Plain claims and claims for a gesture take their answers from one queue, so a script has to list
// them in the order in which the calls come, whichever sort they are.
bool ScriptedPeerControl::claimed(std::string line) {
    bool answer;
    {
        std::lock_guard lock(mutex_);
        answer = claimAnswer_;
        if (!claimAnswers_.empty()) {
            answer = claimAnswers_.front();
            claimAnswers_.pop_front();
        }
    }
    // Outside the block above because note takes the same mutex.
    note(std::move(line));
    return answer;
}

// Returns true so that the release and return calls can pass it straight on; they therefore
// succeed here whatever is scripted, and only claims can be refused.
bool ScriptedPeerControl::note(std::string line) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(line);
    }
    if (journal_)
        journal_->add(std::move(line));
    return true;
}

// Both pointers are used unchecked by the methods below, so neither may be null, unlike the
// journals of the recorders above.
JournallingBoundary::JournallingBoundary(std::shared_ptr<DragBoundaryRealizing> inner,
                                         std::shared_ptr<DragCallJournal> journal)
    : inner_(std::move(inner)), journal_(std::move(journal)) {}

void JournallingBoundary::commitDragAuthority(const DragSessionID& g, const std::string& peer, uint64_t generation) {
    // Written before the call is passed on, so lines that the inner boundary's work adds to the
    // same journal come after it. The other forwarded commands keep this order.
    journal_->add("sink.commitDragAuthority(" + dragIDText(g) + "," + peer + "," +
                  std::to_string(generation) + ")");
    inner_->commitDragAuthority(g, peer, generation);
}

void JournallingBoundary::routeDragMouseUp(const DragSessionID& g, uint64_t generation) {
    journal_->add("sink.routeDragMouseUp(" + dragIDText(g) + "," + std::to_string(generation) + ")");
    inner_->routeDragMouseUp(g, generation);
}

void JournallingBoundary::releaseDragAuthority(const DragSessionID& g) {
    journal_->add("sink.releaseDragAuthority(" + dragIDText(g) + ")");
    inner_->releaseDragAuthority(g);
}

bool JournallingBoundary::returnOrdinaryControlHome(Point entry) {
    journal_->add("sink.returnOrdinaryControlHome(" + pointText(entry) + ")");
    return inner_->returnOrdinaryControlHome(entry);
}

void JournallingBoundary::settleDragBoundary(const DragSessionID& g, uint64_t generation) {
    journal_->add("sink.settleDragBoundary(" + dragIDText(g) + "," + std::to_string(generation) + ")");
    inner_->settleDragBoundary(g, generation);
}

// "keep" in first place means the button stays held, and in last place that the authority stays.
// Keeping the button, warping to (5, 10) and clearing the authority gives
// "sink.returnHome(keep,(5,10),clear)". A warp that is not to a point is written as "other".
bool JournallingBoundary::returnHome(bool keepPrimaryButton, ReturnWarp warp, bool clearDragAuthority) {
    journal_->add(std::string("sink.returnHome(") + (keepPrimaryButton ? "keep" : "release") + "," +
                  (warp.kind == ReturnWarp::Kind::point ? pointText(warp.at) : "other") + "," +
                  (clearDragAuthority ? "clear" : "keep") + ")");
    return inner_->returnHome(keepPrimaryButton, warp, clearDragAuthority);
}

// Passed on without a journal line, so reading the authority does not add to the recorded
// sequence.
std::optional<DragAuthorityToken> JournallingBoundary::dragAuthority() const {
    return inner_->dragAuthority();
}

// The line shows that clearing was asked for; whether it happened is known only from the inner
// boundary's answer, which is returned unchanged.
bool JournallingBoundary::clearDragAuthority(const DragSessionID& g, uint64_t generation) {
    journal_->add("sink.clearDragAuthority(" + dragIDText(g) + "," + std::to_string(generation) + ")");
    return inner_->clearDragAuthority(g, generation);
}

}  // namespace ferrovel::drag_doubles
