/*
 * Each evaluation feeds the current screens to the settle window and then follows one path. A
 * fresh settle runs the recall decision, a pending deadline only waits, and a settled combination
 * remembers an edit or retries a refusal. The paths share lastStamp_, which tells an edit from a
 * repeated evaluation, and retry_, which keeps a refused settle with the live machines it was
 * judged against. Recalled seats are only handed back in the result; nothing here changes the
 * document.
 */
#include "FerrovelCore/Mesh/MeshLayoutMemoryEngine.h"

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {

namespace {

constexpr const char* traceCategory = "arrange";

// "key=<key> machines=[<6>:<count>,...]".
std::string describe(const MeshScreenSet& set) {
    std::string text = "key=" + set.key() + " machines=[";
    bool first = true;
    for (const auto& [machine, screens] : set.byMachine()) {
        if (!first)
            text += ",";
        first = false;
        text += UnicodeText::prefix(machine.raw, 6) + ":" + std::to_string(screens.size());
    }
    return text + "]";
}

std::string machineNames(const std::set<MachineID>& machines) {
    std::string text = "[";
    bool first = true;
    for (const MachineID& m : machines) {
        if (!first)
            text += ",";
        first = false;
        text += UnicodeText::prefix(m.raw, 6);
    }
    return text + "]";
}

// Picks the refusals worth deciding again when another machine comes live. Other skips stand until
// the next settle.
bool isRetryable(const MeshLayoutRecall::Decision& decision) {
    const MeshLayoutRecall::Skip* skip = decision.asSkip();
    if (!skip)
        return false;
    const auto* unhealthy = std::get_if<MeshLayoutRecall::Skip::Unhealthy>(&skip->value);
    if (!unhealthy)
        return false;
    return unhealthy->problem == MeshLayoutHealth::Problem::tooFewLiveMachines() ||
           unhealthy->problem == MeshLayoutHealth::Problem::partitioned();
}

}  // namespace

// Empty both when no decision was made and when it was a skip; the reason for a skip has to be
// read from decision.
std::optional<std::vector<MeshSeat>> MeshLayoutMemoryEngine::Evaluation::recall() const {
    if (decision) {
        if (const auto* r = decision->asRecall())
            return r->seats;
    }
    return std::nullopt;
}

// evaluate passes replacing as false after a skipped settle and as true after a document edit.
std::optional<std::string> MeshLayoutMemoryEngine::remember(const Snapshot& snapshot,
                                                            const MeshScreenSet& screens, bool replacing) {
    if (screens.machines().size() < 2 || !snapshot.current)
        return std::nullopt;
    if (MeshLayoutHealth::problem(snapshot.current->seats(), snapshot.context))
        return std::nullopt;
    if (!memory_.record(screens, *snapshot.current, replacing))
        return std::nullopt;
    DebugTrace::log(traceCategory, [&] {
        return "memory record " + describe(screens) +
               " rev=" + std::to_string(snapshot.current->stamp.revision);
    });
    return screens.key();
}

MeshLayoutRecall::Decision MeshLayoutMemoryEngine::runRetry(const Snapshot& snapshot) {
    // Copied because retry_ is reset or reassigned below while the settled data is still needed.
    // The caller must have checked that retry_ is set.
    const Retry retry = *retry_;
    MeshLayoutRecall::Decision decision =
        MeshLayoutRecall::decide(retry.settled, memory_, snapshot.current, snapshot.context);
    if (const auto* recall = decision.asRecall()) {
        memory_.touch(recall->entry);
        retry_.reset();
        return decision;
    }
    DebugTrace::log(traceCategory, [&] {
        return "memory retry key=" + retry.settled.screens.key() +
               " reason=" + decision.asSkip()->description();
    });
    if (isRetryable(decision))
        retry_ = Retry{retry.settled, snapshot.context.liveMachines};
    else
        retry_.reset();
    return decision;
}

MeshLayoutMemoryEngine::Evaluation MeshLayoutMemoryEngine::evaluate(const Snapshot& snapshot, uint64_t now) {
    const MeshScreenSet screens = snapshot.context.screens();
    // Must come first, so that tick, deadline and isSettled below answer for this snapshot.
    settle_.observe(screens, snapshot.context.sizes, now);

    const std::optional<MeshStamp> stamp =
        snapshot.current ? std::optional<MeshStamp>(snapshot.current->stamp) : std::nullopt;
    // Compares optionals, so a document that appears or disappears counts as a change too.
    const bool documentChanged = stamp != lastStamp_;
    lastStamp_ = stamp;
    if (documentChanged)
        retry_.reset();

    Evaluation result;
    if (std::optional<MeshSettle::Settled> settled = settle_.tick(now)) {
        retry_.reset();
        DebugTrace::log(traceCategory, [&] {
            return "memory settled " + describe(screens) +
                   " changed=" + machineNames(settled->changedMachines());
        });
        MeshLayoutRecall::Decision decision =
            MeshLayoutRecall::decide(*settled, memory_, snapshot.current, snapshot.context);
        if (const auto* recall = decision.asRecall()) {
            // recall points into decision, so it has to be used before decision is moved into the
            // result.
            memory_.touch(recall->entry);
        } else {
            DebugTrace::log(traceCategory, [&] {
                return "memory skip key=" + screens.key() + " reason=" + decision.asSkip()->description();
            });
            if (isRetryable(decision))
                retry_ = Retry{*settled, snapshot.context.liveMachines};
            // Only a skip records: after a recall, the snapshot still holds the layout about to be
            // replaced.
            result.recorded = remember(snapshot, screens, false);
        }
        result.settled = std::move(settled);
        result.decision = std::move(decision);
    } else if (settle_.deadline()) {
        // Waiting: only the deadline below.
    } else if (settle_.isSettled(screens, snapshot.context.sizes)) {
        if (documentChanged) {
            result.recorded = remember(snapshot, screens, true);
        } else if (retry_) {
            // With a stored set {A,B}, the arrival of C runs a retry. If B merely leaves, the set
            // shrinks to {A}, so B coming back counts as new and retries again.
            bool someoneNew = false;
            for (const MachineID& m : snapshot.context.liveMachines) {
                if (!retry_->live.count(m))
                    someoneNew = true;
            }
            if (someoneNew)
                result.decision = runRetry(snapshot);
            else
                retry_->live = snapshot.context.liveMachines;
        }
    }
    result.deadline = settle_.deadline();
    return result;
}

// The retry goes whichever machine is forgotten, since its saved settle may include that machine.
// lastStamp_ stays, so an unchanged document is not mistaken for an edit.
void MeshLayoutMemoryEngine::forget(const MachineID& machine) {
    memory_.forget(machine);
    settle_.forget(machine);
    retry_.reset();
}

}  // namespace ferrovel
