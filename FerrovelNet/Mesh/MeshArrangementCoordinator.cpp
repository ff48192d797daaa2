/*
 * Decides which mesh arrangement is current, whether it comes from a peer, a local edit or the
 * store, and returns effects that say what to send; nothing here does the sending. One lock guards
 * the shared state: the current document, one held document waiting to be judged again, the screen
 * sizes, the highest revision seen and the write queue. Receiving, committing and reconsidering
 * change that state under the lock and release it before persist, which locks again. Writes are
 * queued so that the store sees rising stamps even when several threads persist.
 */
#include "FerrovelNet/Mesh/MeshArrangementCoordinator.h"

#include <algorithm>

#include "FerrovelCore/Wire/MeshArrangementWire.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {

namespace {

constexpr const char* traceCategory = "arrange";

}  // namespace

MeshArrangementCoordinator::Effect::Effect() : value(None{}) {}
MeshArrangementCoordinator::Effect::Effect(Value v) : value(std::move(v)) {}

MeshArrangementCoordinator::Effect MeshArrangementCoordinator::Effect::broadcast(
    MeshArrangement document, std::optional<std::string> excluding) {
    return Effect(Broadcast{std::move(document), std::move(excluding)});
}
MeshArrangementCoordinator::Effect MeshArrangementCoordinator::Effect::relay(MeshArrangement document,
                                                                             std::optional<std::string> excluding) {
    return Effect(Relay{std::move(document), std::move(excluding)});
}
MeshArrangementCoordinator::Effect MeshArrangementCoordinator::Effect::replyTo(std::string peer,
                                                                               MeshArrangement document) {
    return Effect(ReplyTo{std::move(peer), std::move(document)});
}
MeshArrangementCoordinator::Effect MeshArrangementCoordinator::Effect::none() {
    return Effect(None{});
}
bool MeshArrangementCoordinator::Effect::isNone() const {
    return std::holds_alternative<None>(value);
}

MeshArrangementCoordinator::CommitOutcome::CommitOutcome() : value(RefusedInvalid{}) {}
MeshArrangementCoordinator::CommitOutcome::CommitOutcome(Value v) : value(std::move(v)) {}

MeshArrangementCoordinator::CommitOutcome MeshArrangementCoordinator::CommitOutcome::committed(Effect effect) {
    return CommitOutcome(Committed{std::move(effect)});
}
MeshArrangementCoordinator::CommitOutcome MeshArrangementCoordinator::CommitOutcome::refusedInvalid() {
    return CommitOutcome(RefusedInvalid{});
}
MeshArrangementCoordinator::CommitOutcome MeshArrangementCoordinator::CommitOutcome::superseded() {
    return CommitOutcome(Superseded{});
}
bool MeshArrangementCoordinator::CommitOutcome::isCommitted() const {
    return std::holds_alternative<Committed>(value);
}
bool MeshArrangementCoordinator::CommitOutcome::isSuperseded() const {
    return std::holds_alternative<Superseded>(value);
}

MeshArrangementCoordinator::ReachabilityFix::ReachabilityFix(Value v) : value(std::move(v)) {}

const MeshArrangement* MeshArrangementCoordinator::Effect::document() const {
    if (const auto* b = std::get_if<Broadcast>(&value))
        return &b->document;
    if (const auto* r = std::get_if<Relay>(&value))
        return &r->document;
    if (const auto* r = std::get_if<ReplyTo>(&value))
        return &r->document;
    return nullptr;
}

const char* MeshArrangementCoordinator::Effect::kindName() const {
    // Indexed by the variant's active alternative, so this order must match the order in which
    // Value lists its types.
    static constexpr const char* names[] = {"broadcast", "relay", "replyTo", "none"};
    return names[value.index()];
}

// Refusals give the none effect, so a caller can act on the result without testing the outcome
// first.
MeshArrangementCoordinator::Effect MeshArrangementCoordinator::CommitOutcome::effect() const {
    if (const auto* c = std::get_if<Committed>(&value))
        return c->effect;
    return Effect::none();
}

std::shared_ptr<MeshArrangementCoordinator> MeshArrangementCoordinator::make(
    std::shared_ptr<MeshArrangementStore> store, std::string selfMachineID) {
    return std::shared_ptr<MeshArrangementCoordinator>(
        new MeshArrangementCoordinator(std::move(store), std::move(selfMachineID)));
}

MeshArrangementCoordinator::MeshArrangementCoordinator(std::shared_ptr<MeshArrangementStore> store,
                                                       std::string selfMachineID)
    : store_(std::move(store)), selfMachineID_(std::move(selfMachineID)) {}

std::optional<MeshArrangement> MeshArrangementCoordinator::current() const {
    std::lock_guard guard(lock_);
    return state_.current;
}

// ---- Store writes

bool MeshArrangementCoordinator::queueWriteLocked(const MeshArrangement& document) {
    // The caller holds lock_. A document is queued only if its stamp is strictly above both the
    // last one handed to the store and the one waiting, so a late thread cannot overwrite newer
    // data. With A < B < C, B written and C waiting, A and B are both dropped.
    const bool olderThanWritten = state_.lastWritten && !(state_.lastWritten < document.stamp);
    const bool olderThanQueued = state_.pendingWrite && !(state_.pendingWrite->stamp < document.stamp);
    if (!olderThanWritten && !olderThanQueued)
        state_.pendingWrite = document;
    // Returning true makes the caller the single drainer. While another thread is writing, the
    // document waits in the slot and that thread picks it up on its next pass.
    if (state_.writing || !state_.pendingWrite)
        return false;
    state_.writing = true;
    return true;
}

void MeshArrangementCoordinator::drainWrites() {
    for (;;) {
        MeshArrangement next;
        {
            std::lock_guard guard(lock_);
            // Finding the slot empty and clearing the flag must share one lock hold. Otherwise a
            // document queued between the two would see writing still set, leave the work to this
            // thread and be left waiting with no drainer.
            if (!state_.pendingWrite) {
                state_.writing = false;
                return;
            }
            next = std::move(*state_.pendingWrite);
            state_.pendingWrite.reset();
            // Recorded before the write begins, so an older or equal document arriving during the
            // write is already turned away.
            state_.lastWritten = next.stamp;
        }
        // Runs without lock_, so a slow store does not block receive or current; the writing flag
        // keeps a second writer out meanwhile.
        store_->store(next);
    }
}

void MeshArrangementCoordinator::persist(const MeshArrangement& document) {
    bool mustDrain = false;
    {
        std::lock_guard guard(lock_);
        mustDrain = queueWriteLocked(document);
    }
    if (mustDrain)
        drainWrites();
}

// ---- Configuration

MeshArrangementCoordinator::ConfigurationUpdate MeshArrangementCoordinator::updateConfiguration(
    const ScreenSizeMap& sizes) {
    const std::optional<MeshArrangement> stored = store_->load();
    std::optional<MeshArrangement> before;
    {
        std::lock_guard guard(lock_);
        before = state_.current;
        state_.sizes = sizes;
        // A stored document enters as held, not as current, so it goes through a decision against
        // the new sizes before it can apply. It takes the slot only when it is newer than the
        // document already held.
        if (stored && (!state_.held || state_.held->stamp < stored->stamp))
            state_.held = *stored;
    }
    ConfigurationUpdate update;
    update.effects = reconsiderHeld();
    {
        std::lock_guard guard(lock_);
        // The earlier value was taken under a previous lock hold, so a change that another thread
        // made in between counts too.
        update.currentChanged = before != state_.current;
    }
    return update;
}

std::vector<MeshArrangementCoordinator::Effect> MeshArrangementCoordinator::reconsiderHeld() {
    std::optional<MeshArrangement> applied;
    {
        std::lock_guard guard(lock_);
        std::vector<MeshArrangement> held;
        if (state_.held)
            held.push_back(*state_.held);
        for (auto& [document, decision] : MeshConvergence::reconsider(held, state_.current, state_.sizes)) {
            if (MeshConvergence::mayRaiseHighestSeen(decision))
                state_.highestSeen = std::max(state_.highestSeen, document.stamp.revision);
            if (decision == MeshConvergence::Decision::applyAndRelay) {
                state_.current = document;
                applied = document;
            }
            // Every decision except a further hold settles the document, so it leaves the slot and
            // is not judged again on the next configuration change.
            if (decision != MeshConvergence::Decision::holdUnvalidatedAndRelay)
                state_.held.reset();
        }
    }
    if (!applied)
        return {};
    persist(*applied);
    DebugTrace::log(traceCategory, [&] { return "apply-held " + documentSummary(*applied); });
    return {Effect::broadcast(*applied, std::nullopt)};
}

// ---- Receiving

MeshArrangementCoordinator::Effect MeshArrangementCoordinator::receive(const MeshArrangement& incoming,
                                                                       const std::string& from) {
    using Decision = MeshConvergence::Decision;
    Effect result = Effect::none();
    bool mustStore = false;
    Decision decision = Decision::ignore;
    {
        std::lock_guard guard(lock_);
        decision = MeshConvergence::decide(incoming, state_.current, state_.sizes);
        // Even an ignored document raises the number, because commit derives its next stamp from
        // it. A corrupt one must not, since a huge revision would push later commits towards the
        // ceiling.
        if (decision != Decision::rejectCorrupt)
            state_.highestSeen = std::max(state_.highestSeen, incoming.stamp.revision);
        switch (decision) {
            case Decision::rejectCorrupt:
            case Decision::ignore:
                break;
            case Decision::applyAndRelay:
                state_.current = incoming;
                // A held document with the same or an older stamp is now obsolete, while a newer
                // one stays until it can be judged.
                if (state_.held && !(incoming.stamp < state_.held->stamp))
                    state_.held.reset();
                result = Effect::broadcast(incoming, from);
                mustStore = true;
                break;
            case Decision::holdUnvalidatedAndRelay:
                // Relayed only when newly held. A second copy arriving by another path fails
                // holdLocked and is not passed on, which keeps held documents from circling the
                // mesh.
                if (holdLocked(state_, incoming))
                    result = Effect::relay(incoming, from);
                break;
            case Decision::replyToSender:
                if (state_.current)
                    result = Effect::replyTo(from, *state_.current);
                break;
        }
    }
    // A document that was received and held is not written here; it stays in memory until
    // reconsiderHeld applies it.
    if (mustStore)
        persist(incoming);
    DebugTrace::log(traceCategory, [&] {
        return "recv-doc peer=" + firstCharacters(from, 6) + " " + meshDecisionName(decision) + " " +
               documentSummary(incoming);
    });
    return result;
}

bool MeshArrangementCoordinator::holdLocked(State& state, const MeshArrangement& document) {
    if (state.held && !(state.held->stamp < document.stamp))
        return false;
    state.held = document;
    return true;
}

// ---- Local commits

MeshArrangementCoordinator::CommitOutcome MeshArrangementCoordinator::commitLocal(
    const std::vector<MeshSeat>& seats) {
    return commit(seats, nullptr);
}

MeshArrangementCoordinator::CommitOutcome MeshArrangementCoordinator::commitLocal(
    const std::vector<MeshSeat>& seats, const std::optional<MeshArrangement>& base) {
    // Passing the address of even an empty base asks for the check, which then demands that
    // nothing is current yet. The overload without a base passes null and skips it.
    return commit(seats, &base);
}

MeshArrangementCoordinator::CommitOutcome MeshArrangementCoordinator::commit(
    const std::vector<MeshSeat>& seats, const std::optional<MeshArrangement>* base) {
    enum class Refusal { none, invalid, ceiling, superseded } refusal = Refusal::none;
    std::optional<MeshArrangement> committed;
    {
        std::lock_guard guard(lock_);
        const auto stampOf = [](const std::optional<MeshArrangement>& document) {
            return document ? std::optional<MeshStamp>(document->stamp) : std::nullopt;
        };
        // Stamping under the same lock hold that later raises highestSeen keeps two local commits
        // from building on the same number.
        MeshArrangement document =
            MeshArrangement(seats, MeshStamp::zero()).stamped(selfMachineID_, state_.highestSeen);
        // Compares stamps alone, not seats. If the edit started from stamp A and a peer's B has
        // become current since, the commit is refused so that B is not silently overwritten. This
        // test comes first, so a stale edit counts as superseded even when its seats are invalid
        // too.
        if (base && stampOf(*base) != stampOf(state_.current)) {
            refusal = Refusal::superseded;
        } else if (document.stamp.revision > MeshStamp::revisionCeiling) {
            refusal = Refusal::ceiling;
        } else if (!document.validated(state_.sizes, MeshArrangement::maxDimension)) {
            refusal = Refusal::invalid;
        } else {
            state_.current = document;
            state_.highestSeen = document.stamp.revision;
            committed = std::move(document);
        }
    }
    if (refusal == Refusal::superseded) {
        DebugTrace::log(traceCategory, "commit SUPERSEDED \xE2\x80\x94 another change became current first");
        return CommitOutcome::superseded();
    }
    if (refusal == Refusal::ceiling) {
        DebugTrace::log(traceCategory, "commit REFUSED \xE2\x80\x94 revision ceiling reached");
        return CommitOutcome::refusedInvalid();
    }
    if (refusal == Refusal::invalid) {
        DebugTrace::log(traceCategory, [&] {
            return "commit REFUSED \xE2\x80\x94 overlaps what this Mac can measure, seats=" +
                   std::to_string(seats.size());
        });
        return CommitOutcome::refusedInvalid();
    }
    // Another thread may have applied and queued a newer document since the lock was released;
    // queueWriteLocked then drops this one, though it is still broadcast.
    persist(*committed);
    DebugTrace::log(traceCategory, [&] { return "commit " + documentSummary(*committed); });
    return CommitOutcome::committed(Effect::broadcast(*committed, std::nullopt));
}

std::optional<MeshArrangementCoordinator::PairOrigins> MeshArrangementCoordinator::currentPairOrigins(
    const std::string& peerMachineID, const std::unordered_map<ScreenID, uint32_t>& displayIDs) const {
    std::lock_guard guard(lock_);
    if (!state_.current)
        return std::nullopt;
    const std::vector<MeshSeat>& seats = state_.current->seats();
    // The anchor is this Mac's seat with the smallest sortKey, so the choice does not hang on the
    // order of the seats.
    const MeshSeat* anchor = nullptr;
    for (const MeshSeat& seat : seats) {
        if (seat.screen.machine.raw == selfMachineID_ &&
            (!anchor || seat.screen.sortKey() < anchor->screen.sortKey()))
            anchor = &seat;
    }
    if (!anchor)
        return std::nullopt;

    PairOrigins result;
    result.stamp = state_.current->stamp;
    for (const MeshSeat& seat : seats) {
        const std::string& machine = seat.screen.machine.raw;
        if (machine != selfMachineID_ && machine != peerMachineID)
            continue;
        // A seat with no known display ID is left out, so the list may be empty while the stamp is
        // set. The anchor can be such a seat and still serves as the reference point.
        const std::optional<uint32_t> displayID = displayIDFor(seat.screen, displayIDs);
        if (!displayID)
            continue;
        // Positions are relative to the anchor: with the anchor at (100, 50), a seat at (2020, 50)
        // passes 1920 and 0 to meshWireCoordinate, and a seat to the left passes a negative x.
        result.origins.push_back(WireDisplayVirtualOrigin{machine, *displayID,
                                                          meshWireCoordinate(seat.x - anchor->x),
                                                          meshWireCoordinate(seat.y - anchor->y)});
    }
    return result;
}

std::optional<uint32_t> MeshArrangementCoordinator::displayIDFor(
    const ScreenID& screen, const std::unordered_map<ScreenID, uint32_t>& displayIDs) {
    // An exact key wins outright; the loose search with isSameScreen runs only when there is none.
    if (const auto exact = displayIDs.find(screen); exact != displayIDs.end())
        return exact->second;
    // Among several loose matches the smallest sortKey answers, so every call agrees.
    const std::pair<const ScreenID, uint32_t>* best = nullptr;
    for (const auto& entry : displayIDs) {
        if (entry.first.isSameScreen(screen) && (!best || entry.first.sortKey() < best->first.sortKey()))
            best = &entry;
    }
    if (!best)
        return std::nullopt;
    return best->second;
}

// ---- Trace fragments

std::string MeshArrangementCoordinator::firstCharacters(const std::string& text, size_t n) {
    return UnicodeText::prefix(text, n);
}

std::string MeshArrangementCoordinator::machineList(const std::set<std::string>& machineIDs) {
    std::string text = "[";
    bool first = true;
    // The set yields sorted IDs without repeats, so equal sets of machines print alike in the
    // trace.
    for (const std::string& id : machineIDs) {
        if (!first)
            text += ",";
        first = false;
        text += firstCharacters(id, 6);
    }
    return text + "]";
}

std::string MeshArrangementCoordinator::documentSummary(const MeshArrangement& document) {
    std::set<std::string> machines;
    for (const MeshSeat& seat : document.seats())
        machines.insert(seat.screen.machine.raw);
    const std::string& hash = document.stamp.contentHash;
    return "rev=" + std::to_string(document.stamp.revision) +
           " editor=" + firstCharacters(document.stamp.editor, 6) +
           " hash=" + (hash.empty() ? std::string("-") : firstCharacters(hash, 8)) +
           " seats=" + std::to_string(document.seats().size()) + " machines=" + machineList(machines);
}

}  // namespace ferrovel
