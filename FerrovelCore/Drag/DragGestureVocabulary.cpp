// Names and limits of the gesture reducer's vocabulary: deadlines, inputs, effects and feedback.
#include <array>

#include "FerrovelCore/Drag/DragGestureDeadline.h"
#include "FerrovelCore/Drag/DragGestureEffect.h"
#include "FerrovelCore/Drag/DragGestureFeedback.h"
#include "FerrovelCore/Drag/DragGestureInput.h"

namespace ferrovel {

// Maps each deadline kind to its duration in nanoseconds, taken from DragGestureLimits. The switch
// has no default, so a compiler that warns about unhandled enumerators can point here when a kind
// is added.
uint64_t deadlineNanos(DragGestureDeadline kind) {
    switch (kind) {
        case DragGestureDeadline::hopPrepare:
            return DragGestureLimits::prepareAckNanos;
        case DragGestureDeadline::hopLaunch:
            return DragGestureLimits::launchReadyNanos;
        case DragGestureDeadline::hopCapture:
            return DragGestureLimits::captureNanos;
        case DragGestureDeadline::keepaliveTick:
            return DragGestureLimits::keepaliveIntervalNanos;
        case DragGestureDeadline::participantLiveness:
            return DragGestureLimits::participantLivenessNanos;
    }
    // Reached only by a value that matches none of the cases above.
    return 0;
}

std::string caseName(DragGestureDeadline kind) {
    // Indexed by the enumerator's numeric value, so the names must stand in the order of those
    // values. Inserting a kind in the middle of the enum means inserting its name at the same
    // place.
    static constexpr std::array<const char*, 5> names = {"hopPrepare", "hopLaunch", "hopCapture",
                                                         "keepaliveTick", "participantLiveness"};
    const auto index = static_cast<size_t>(kind);
    // An index of 5 or more gives "unknown" instead of reading past the table.
    return index < names.size() ? names[index] : "unknown";
}

std::string DragGestureFeedback::traceLabel() const {
    // One name for each alternative of the variant, in declaration order, because the lookup uses
    // value.index() with no bounds check.
    static constexpr std::array<const char*, 6> names = {"waitingAtSeam", "hopRefused", "passedOn",
                                                         "arrived",       "ended",      "seamWaitEnded"};
    return names[value.index()];
}

std::string DragGestureInput::traceLabel() const {
    // Positions follow the order of the alternatives in the input variant. Adding one means
    // raising the array size and placing its name at the same index.
    static constexpr std::array<const char*, 20> names = {
        "seam",          "message",       "probed",          "probeFailed",
        "captured",      "captureFailed", "ghostReady",      "ghostLaunchFailed",
        "ghostEnded",    "drainFinished", "controlLost",     "linkLost",
        "peerDeparting", "deadline",      "hopCommitted",    "hopCommitRefused",
        "claimRefused",  "sendFailed",    "physicalMouseUp", "escape"};
    std::string label = names[value.index()];
    // Only these two inputs add detail. A Deadline input of kind hopLaunch, for instance, gives
    // "deadline(hopLaunch)".
    if (const auto* message = std::get_if<Message>(&value))
        label += "(" + message->message.traceLabel() + ")";
    if (const auto* deadline = std::get_if<Deadline>(&value))
        label += "(" + caseName(deadline->kind) + ")";
    return label;
}

const char* DragGestureEffect::caseLabel() const {
    // Must match the order of the effect variant's alternatives, since the active index picks the
    // name directly.
    static constexpr std::array<const char*, 19> names = {"send",           "probe",
                                                          "capture",        "launchGhost",
                                                          "retireGhost",    "beginServing",
                                                          "finishHost",     "finishSource",
                                                          "forget",         "commitHop",
                                                          "rollbackHop",    "claimControl",
                                                          "releaseControl", "retireControlAsOrdinary",
                                                          "routeMouseUp",   "armDeadline",
                                                          "cancelDeadline", "feedback",
                                                          "tapGate"};
    return names[value.index()];
}

// Extends caseLabel() for the four effects that carry something worth tracing. At most one branch
// applies, since a variant holds one alternative: arming keepaliveTick gives
// "armDeadline(keepaliveTick)", while other effects keep the bare name.
std::string DragGestureEffect::traceLabel() const {
    std::string label = caseLabel();
    if (const auto* send = std::get_if<Send>(&value))
        label += "(" + send->message.traceLabel() + ")";
    if (const auto* feedback = std::get_if<Feedback>(&value))
        label += "(" + feedback->feedback.traceLabel() + ")";
    if (const auto* arm = std::get_if<ArmDeadline>(&value))
        label += "(" + caseName(arm->kind) + ")";
    if (const auto* cancel = std::get_if<CancelDeadline>(&value))
        label += "(" + caseName(cancel->kind) + ")";
    return label;
}

}  // namespace ferrovel
