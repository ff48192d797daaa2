// The turn loop, carrying out a list of effects, and the turn line of the trace.
#include <array>

#include "FerrovelApp/DragGestureOwner/DragGestureOwner.h"
#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

// Runs inputs as turns: the reducer handles one, its effects are carried out in order, and only
// then is the next taken. Effects may call submit again; performingTurn_ makes such calls queue
// their input and return, so turns never nest. perform gives each list its own Call, dispatches
// each effect through performOne, and applies the tap state once at the end. The label functions
// below build the trace line for a turn.
void DragGestureOwner::submit(const DragGestureInput& input, bool urgent) {
    if (urgent) {
        // With A and B waiting, an urgent C makes the order C, A, B. Of two urgent inputs
        // submitted in one turn, the later one is handled first.
        pendingInputs_.push_front(input);
    } else {
        pendingInputs_.push_back(input);
    }
    // An input submitted while effects are carried out waits for the loop already running.
    if (performingTurn_)
        return;
    performingTurn_ = true;
    while (!pendingInputs_.empty()) {
        // Moved out and popped before it is handled, because effects may push to either end of the
        // queue during the turn.
        const DragGestureInput next = std::move(pendingInputs_.front());
        pendingInputs_.pop_front();
        // Must happen before the reducer runs, while gestures it is about to drop are still in its
        // table with their controllers.
        for (const auto& [id, node] : reducer_.nodes())
            knownControllers_[id] = node.record.controller;
        const DragGestureReducer::Effects effects = reducer_.handle(next);
        // turnLine is an ordinary argument here, built before log is entered, so the check saves
        // that work when tracing is off.
        if (DebugTrace::isEnabled())
            DebugTrace::log(traceCategory, turnLine(next, effects));
        if (effects.empty() && next.kind() == DragGestureInput::Kind::message) {
            // What a peer sends about a gesture or hop this Mac does not know, or at a stale
            // generation, changes nothing.
            DebugTrace::log(traceCategory, [&] {
                const auto& message = std::get<DragGestureInput::Message>(next.value);
                return "recv(" + message.message.traceLabel() + ") from " + message.from.raw +
                       " ignored: nothing to do";
            });
        }
        perform(effects);
        // A gesture the reducer dropped during the turn kept its controller until now, so that feedback
        // about it could still name who drove it.
        if (reducer_.nodes().size() < knownControllers_.size()) {
            for (auto it = knownControllers_.begin(); it != knownControllers_.end();) {
                // erase returns the iterator after the removed entry, so the loop must not advance
                // it a second time.
                it = reducer_.nodes().contains(it->first) ? std::next(it) : knownControllers_.erase(it);
            }
        }
    }
    performingTurn_ = false;
}

void DragGestureOwner::perform(const std::vector<DragGestureEffect>& effects) {
    // Fresh for each list, so a peer released in one turn is never handed control back by a claim
    // in a later one.
    Call call;
    for (const DragGestureEffect& effect : effects) {
        // The handler sits inside the loop so that it covers one effect at a time. Steps an effect
        // finished before throwing are not undone.
        try {
            performOne(effect, call);
        } catch (const std::exception& error) {
            // One component's failure does not stop the rest of the list.
            DebugTrace::log(traceCategory,
                            [&] { return dragTurnLabel(effect) + " failed: " + std::string(error.what()); });
        }
    }
    // A list without a TapGate effect leaves both the gate and seamWaitPending_ unchanged.
    if (!call.lastTapState)
        return;
    const DragGestureTapState state = *call.lastTapState;
    // Only the last state of the list reaches the gate, after all other effects, so the input
    // tap's thread never reads a state from the middle of a turn.
    tapGate_->setBits(state);
    // Fires only when pending goes from true to false: states true, false, false in three
    // successive lists present SeamWaitEnded once, with the second. The flag must be updated after
    // this test, or the change would go unnoticed.
    if (seamWaitPending_ && !state.hopPending)
        present(DragGestureFeedback::SeamWaitEnded{});
    seamWaitPending_ = state.hopPending;
}

void DragGestureOwner::performOne(const DragGestureEffect& effect, Call& call) {
    using E = DragGestureEffect;
    // The branch is chosen at compile time by the effect's type. There is no final else, so a new
    // effect type without a branch here compiles and does nothing.
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, E::Send>) {
                send(e.message, e.to);
            } else if constexpr (std::is_same_v<T, E::Probe>) {
                payload_->probe(e.gestureID);
            } else if constexpr (std::is_same_v<T, E::Capture>) {
                payload_->capture(e.gestureID, e.generation);
            } else if constexpr (std::is_same_v<T, E::LaunchGhost>) {
                payload_->launchGhost(e.gestureID, e.generation, e.manifest, e.entry, e.source, e.from);
            } else if constexpr (std::is_same_v<T, E::RetireGhost>) {
                retireGhost(e.gestureID, e.generation);
            } else if constexpr (std::is_same_v<T, E::BeginServing>) {
                payload_->beginServing(e.gestureID, e.manifest);
            } else if constexpr (std::is_same_v<T, E::FinishHost>) {
                payload_->finishHost(e.gestureID, e.outcome);
            } else if constexpr (std::is_same_v<T, E::FinishSource>) {
                payload_->finishSource(e.gestureID, e.outcome);
            } else if constexpr (std::is_same_v<T, E::Forget>) {
                forget(e.gestureID);
            } else if constexpr (std::is_same_v<T, E::CommitHop>) {
                commitHop(e.gestureID, e.token);
            } else if constexpr (std::is_same_v<T, E::RollbackHop>) {
                seams_->rollbackSeam(e.token);
            } else if constexpr (std::is_same_v<T, E::ClaimControl>) {
                // Claim and release share call, which makes their order in the list matter: a
                // claim can restore only a peer released before it.
                claimControl(e, call);
            } else if constexpr (std::is_same_v<T, E::ReleaseControl>) {
                releaseControl(e, call);
            } else if constexpr (std::is_same_v<T, E::RetireControlAsOrdinary>) {
                input_->retireControlAsOrdinary(e.gestureID);
            } else if constexpr (std::is_same_v<T, E::RouteMouseUp>) {
                routeMouseUp(e.gestureID, e.to);
            } else if constexpr (std::is_same_v<T, E::ArmDeadline>) {
                armDeadline(e.gestureID, e.kind, e.nanos);
            } else if constexpr (std::is_same_v<T, E::CancelDeadline>) {
                cancelDeadline(e.gestureID, e.kind);
            } else if constexpr (std::is_same_v<T, E::Feedback>) {
                present(e.feedback);
            } else if constexpr (std::is_same_v<T, E::TapGate>) {
                // Only remembered here, overwriting any earlier state from the same list; perform
                // applies it.
                call.lastTapState = e.state;
            }
        },
        effect.value);
}

std::string DragGestureOwner::turnLine(const DragGestureInput& input,
                                       const std::vector<DragGestureEffect>& effects) const {
    // An input seam with token 7 and one CommitHop with token 7 give "seam(7) → commitHop(7)".
    // Several effects are separated by single spaces, and with none the line ends after the arrow.
    std::string line = dragTurnLabel(input) + " \u2192 ";
    for (size_t i = 0; i < effects.size(); ++i) {
        if (i > 0)
            line += ' ';
        line += dragTurnLabel(effects[i]);
    }
    return line;
}

namespace {
// std::to_string would print a bool as 1 or 0.
std::string boolWord(bool value) {
    return value ? "true" : "false";
}
}  // namespace

std::string dragTurnLabel(const DragGestureInput& input) {
    using In = DragGestureInput;
    // Inputs with a detail worth tracing get it in parentheses: the seam token, the message label,
    // the deadline kind or the refusal reason.
    if (const auto* seam = std::get_if<In::Seam>(&input.value))
        return "seam(" + std::to_string(seam->token) + ")";
    if (const auto* message = std::get_if<In::Message>(&input.value))
        return "recv(" + message->message.traceLabel() + ")";
    if (const auto* deadline = std::get_if<In::Deadline>(&input.value))
        return "deadline(" + caseName(deadline->kind) + ")";
    if (const auto* refused = std::get_if<In::HopCommitRefused>(&input.value))
        return "hopCommitRefused(" + caseName(refused->reason) + ")";
    if (input.kind() == In::Kind::physicalMouseUp)
        return "mouseUp";
    // The plain case name.
    return input.traceLabel();
}

std::string dragTurnLabel(const DragGestureEffect& effect) {
    using E = DragGestureEffect;
    if (const auto* send = std::get_if<E::Send>(&effect.value))
        return "send(" + send->message.traceLabel() + ")";
    if (const auto* commit = std::get_if<E::CommitHop>(&effect.value))
        return "commitHop(" + std::to_string(commit->token) + ")";
    if (const auto* rollback = std::get_if<E::RollbackHop>(&effect.value))
        return "rollbackHop(" + std::to_string(rollback->token) + ")";
    if (const auto* arm = std::get_if<E::ArmDeadline>(&effect.value))
        return "arm(" + caseName(arm->kind) + ")";
    if (const auto* cancel = std::get_if<E::CancelDeadline>(&effect.value))
        return "cancel(" + caseName(cancel->kind) + ")";
    if (const auto* gate = std::get_if<E::TapGate>(&effect.value)) {
        // A live gesture with a ghost and the button held, but no pending hop and no control,
        // reads "tapGate(live=true,pending=false,ghost=true,controls=false,held=true)".
        const DragGestureTapState& s = gate->state;
        return "tapGate(live=" + boolWord(s.gestureLive) + ",pending=" + boolWord(s.hopPending) +
               ",ghost=" + boolWord(s.holdsGhost) + ",controls=" + boolWord(s.controlsGesture) +
               ",held=" + boolWord(s.primaryButtonHeld) + ")";
    }
    return effect.caseLabel();
}

}  // namespace ferrovel
