/*
 * Keeps the main thread working while it waits for another queue: spin alternates one turn of the
 * main loop with a short wait on the result. At the deadline timedOut throws, so awaitMainActor
 * never takes an outcome from an unfinished box.
 */
#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureAwait.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <charconv>

#include "FerrovelApp/SeamCaptureAdapter/AppKitSeamCaptureError.h"
#include "FerrovelApp/SeamCaptureRuntime/DirectFileProbe.h"
#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

void qtMainLoopTurn() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace ferrovel

namespace ferrovel::seamcaptureawait {

bool spin(const SeamCaptureAwaitContext& context, uint64_t timeoutNanos,
          const std::function<bool(uint64_t sliceNanos)>& waitFinished) {
    const uint64_t deadline = context.clock->uptimeNanos() + timeoutNanos;
    if (waitFinished(0))
        return true;
    while (context.clock->uptimeNanos() < deadline) {
        if (context.runPendingMainWork)
            context.runPendingMainWork();
        if (waitFinished(seamCaptureAwaitSliceNanos))
            return true;
    }
    // A last look without waiting: work that ended during the final turn or slice still counts, as
    // it does when a zero time-out skips the loop.
    return waitFinished(0);
}

std::string secondsText(uint64_t nanos) {
    const double seconds = static_cast<double>(nanos) / 1e9;
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds);
    std::string text(buffer, result.ptr);
    // The shortest form of 2 s is "2" and becomes "2.0"; 0.25 or an exponent form such as 1e-09
    // stays as it is.
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

void timedOut(uint64_t timeoutNanos) {
    DebugTrace::log(nativeDragGateCategory, [&] {
        return "main-actor await timed out after " + secondsText(timeoutNanos) + "s — capture failed";
    });
    throw AppKitSeamCaptureError(AppKitSeamCaptureError::Kind::captureTimedOut);
}

}  // namespace ferrovel::seamcaptureawait
