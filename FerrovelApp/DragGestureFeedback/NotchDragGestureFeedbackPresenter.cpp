/*
 * Turns each piece of feedback about a cross-Mac drag into a seam glow, a notch notice or a
 * notification. The present method picks a branch by the kind of feedback and keeps two gestures
 * apart: drawnGesture_, whose ending will be shown, and waitingGesture_, which holds a place at a
 * seam. A glow sent to another Mac is remembered in relayedGlowHost_ and relayedSeam_ until
 * endSeamWait switches it off. Notices pass through showNotice, where noticeGeneration_ stops an
 * old timer from clearing a newer notice.
 */
#include "FerrovelApp/DragGestureFeedback/NotchDragGestureFeedbackPresenter.h"

#include <QCoreApplication>
#include <type_traits>
#include <variant>

#include "FerrovelApp/CrossedDropProgress/CrossedDropEnd.h"
#include "FerrovelApp/CrossedDropProgress/NotchCrossedDropNoticing.h"
#include "FerrovelApp/EdgeOverlays/DragSeamGlowing.h"
#include "FerrovelCore/Drag/DragGestureRecord.h"

namespace ferrovel {

namespace {

std::string tr(const char* text) {
    return QCoreApplication::translate("DragGestureFeedback", text).toStdString();
}

// The format with the Mac's name, taken as plain text, in place of its one "%@".
std::string withName(const std::string& format, const std::string& name) {
    // Only the first placeholder is replaced, and the name is spliced in rather than parsed: "Ask
    // %@ first" with "Studio" finds position 4, skips two characters and gives "Ask Studio first".
    const size_t placeholder = format.find("%@");
    if (placeholder == std::string::npos)
        return format;
    return format.substr(0, placeholder) + name + format.substr(placeholder + 2);
}

}  // namespace

std::shared_ptr<NotchDragGestureFeedbackPresenter> NotchDragGestureFeedbackPresenter::make(Callbacks callbacks) {
    return std::make_shared<NotchDragGestureFeedbackPresenter>(std::move(callbacks));
}

std::string NotchDragGestureFeedbackPresenter::cancelSentence(DragCancelReason reason) {
    switch (reason) {
        case DragCancelReason::user: return tr("Drag cancelled.");
        case DragCancelReason::timeout: return tr("The other Mac stopped answering.");
        case DragCancelReason::peerLost: return tr("Lost the connection mid-drag.");
        case DragCancelReason::sourceCaptureFailed: return tr("Couldn't take the dragged items from Finder.");
        case DragCancelReason::proxyFailed: return tr("The drag couldn't finish.");
        case DragCancelReason::providerFailed: return tr("The file didn't finish transferring.");
        case DragCancelReason::controlLost: return tr("Control of the other Mac ended mid-drag.");
        case DragCancelReason::unsupported: return tr("The other Mac is running an older Ferrovel.");
    }
    // A value outside the listed reasons leaves the switch and still gets a sentence.
    return tr("The drag couldn't finish.");
}

NotchCrossedDropNoticing* NotchDragGestureFeedbackPresenter::enabledNotch() const {
    // The notch is looked up afresh on each call. A missing callback, no notch and a disabled
    // notch all come back as null, so callers test one pointer.
    NotchCrossedDropNoticing* notch = callbacks_.notch ? callbacks_.notch() : nullptr;
    return notch && notch->enabled() ? notch : nullptr;
}

void NotchDragGestureFeedbackPresenter::present(const DragGestureFeedback& feedback, const PeerName& peerName) {
    // Without a name lookup the raw machine ID stands in for the name.
    const auto nameOf = [&](const MachineID& id) { return peerName ? peerName(id) : id.raw; };
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, DragGestureFeedback::WaitingAtSeam>) {
                const std::optional<Seam> seam =
                    callbacks_.seamFor ? callbacks_.seamFor(value.peer, value.host) : std::nullopt;
                // Leaves before any state changes, so without a seam an earlier glow and the drawn
                // gesture stay as they were.
                if (!seam)
                    return;
                // Being drawn lets this gesture's ending through later; being the waiting one
                // keeps takeOver from giving its place to another gesture.
                drawnGesture_ = value.gestureID;
                waitingGesture_ = value.gestureID;
                const MachineID local = callbacks_.localMachineID ? callbacks_.localMachineID() : MachineID{};
                if (value.host == local) {
                    if (DragSeamGlowing* overlay = callbacks_.overlay ? callbacks_.overlay() : nullptr)
                        overlay->showPeek(seam->edge, true, seam->point);
                } else {
                    // A glow already relayed elsewhere goes off before this one goes on.
                    if (relayedGlowHost_ && *relayedGlowHost_ != value.host && callbacks_.relayGlow)
                        callbacks_.relayGlow(*relayedGlowHost_, relayedSeam_.edge, relayedSeam_.point, false);
                    // Recorded even when there is no relay callback. For the same host with a new
                    // seam, the newest seam is the one sent when the glow goes off.
                    relayedGlowHost_ = value.host;
                    relayedSeam_ = *seam;
                    if (callbacks_.relayGlow)
                        callbacks_.relayGlow(value.host, seam->edge, seam->point, true);
                }
            } else if constexpr (std::is_same_v<T, DragGestureFeedback::HopRefused>) {
                takeOver(value.gestureID);
                std::optional<std::string> controller;
                // Only a refusal for local permission can name the controlling Mac; every other
                // reason, or no known controller, uses the peer's name.
                if (value.reason == DragHopRefusal::localPermissionDenied && callbacks_.remoteController)
                    controller = callbacks_.remoteController(value.gestureID);
                // The name goes in after translation, because the lookup key is the sentence with
                // its placeholder still in it.
                const std::string sentence =
                    controller ? withName(tr(remotePermissionDeniedSentence), *controller)
                               : withName(QCoreApplication::translate("DragGestureFeedback",
                                                                      userSentence(value.reason).c_str())
                                              .toStdString(),
                                          nameOf(value.peer));
                noticeOrNotification(sentence, value.gestureID);
            } else if constexpr (std::is_same_v<T, DragGestureFeedback::PassedOn>) {
                takeOver(value.gestureID);
                // This news has no notification to fall back on: with the notch off, nothing is
                // shown.
                if (enabledNotch())
                    showNotice(tr("Passed on to ") + nameOf(value.to), value.gestureID, passedOnNoticeSeconds);
            } else if constexpr (std::is_same_v<T, DragGestureFeedback::Arrived>) {
                // Ends whichever wait is in progress, even another gesture's, so the arrived
                // gesture can become the drawn one unconditionally.
                endSeamWait();
                drawnGesture_ = value.gestureID;
                if (NotchCrossedDropNoticing* notch = callbacks_.notch ? callbacks_.notch() : nullptr)
                    notch->noteCrossedDropArrived(nameOf(value.from), value.gestureID);
            } else if constexpr (std::is_same_v<T, DragGestureFeedback::Ended>) {
                // Endings of gestures that are not drawn stay silent. If A waits at a seam and B
                // is refused, A remains drawn, so B's ending stops here.
                if (drawnGesture_ != value.gestureID)
                    return;
                endSeamWait();
                if (const auto* dropped = std::get_if<DragGestureOutcome::Dropped>(&value.outcome.value)) {
                    // A drop that was accepted, or one that ended on a Mac that was not the host,
                    // needs no message.
                    if (dropped->operation == DragOperation::none && value.wasHost)
                        noticeOrNotification(tr("Nothing here accepted the drop."), value.gestureID);
                } else {
                    const auto& cancelled = std::get<DragGestureOutcome::Cancelled>(value.outcome.value);
                    const std::string sentence = cancelSentence(cancelled.reason);
                    // The user's own cancel is shown in the notch only, never as a notification,
                    // which is why noticeOrNotification is not used here.
                    if (enabledNotch())
                        showNotice(sentence, value.gestureID, noticeSeconds);
                    else if (cancelled.reason != DragCancelReason::user && callbacks_.postNotification)
                        callbacks_.postNotification(sentence, value.gestureID);
                }
            } else {
                // The remaining kinds of feedback only end the wait; drawnGesture_ keeps its
                // value.
                endSeamWait();
            }
        },
        feedback.value);
}

void NotchDragGestureFeedbackPresenter::takeOver(const DragSessionID& gestureID) {
    // With A drawn and waiting, takeOver(A) ends the wait and A stays drawn, while takeOver(B)
    // changes nothing. With nobody waiting, takeOver(B) makes B the drawn gesture.
    if (drawnGesture_ == gestureID)
        endSeamWait();
    if (!waitingGesture_)
        drawnGesture_ = gestureID;
}

void NotchDragGestureFeedbackPresenter::endSeamWait() {
    waitingGesture_.reset();
    // The local glow is told to hide even when the wait was shown on another Mac, since no record
    // is kept of a local one.
    if (DragSeamGlowing* overlay = callbacks_.overlay ? callbacks_.overlay() : nullptr) {
        overlay->cancelPeekDismiss();
        overlay->hidePeek(peekFadeSeconds);
    }
    if (relayedGlowHost_) {
        // Copied before the reset destroys it. Clearing the member ahead of the callback means a
        // nested call would not send the switch-off twice.
        const MachineID host = *relayedGlowHost_;
        relayedGlowHost_.reset();
        if (callbacks_.relayGlow)
            callbacks_.relayGlow(host, relayedSeam_.edge, relayedSeam_.point, false);
    }
}

void NotchDragGestureFeedbackPresenter::noticeOrNotification(const std::string& sentence,
                                                             const DragSessionID& gestureID) {
    if (enabledNotch())
        showNotice(sentence, gestureID, noticeSeconds);
    else if (callbacks_.postNotification)
        callbacks_.postNotification(sentence, gestureID);
}

void NotchDragGestureFeedbackPresenter::showNotice(const std::string& sentence, const DragSessionID& gestureID,
                                                   double clearAfter) {
    NotchCrossedDropNoticing* notch = enabledNotch();
    if (!notch)
        return;
    CrossedDropEnd notice;
    notice.reason = CrossedDropEnd::Reason::notice(sentence);
    notice.gestureID = gestureID;
    notch->showCrossedDropEnd(notice);
    // Every notice shown takes a new number, which its clear timer carries along.
    const uint64_t generation = ++noticeGeneration_;
    // Without a scheduler the notice stays up, as nothing here will clear it.
    if (!callbacks_.schedule)
        return;
    // A weak pointer keeps a pending timer from prolonging the presenter's life. It works only for
    // a presenter owned by a shared pointer, as make returns.
    std::weak_ptr<NotchDragGestureFeedbackPresenter> weak = weak_from_this();
    callbacks_.schedule(clearAfter, [weak, generation] {
        auto presenter = weak.lock();
        // If notice 1 appears at 0 s and notice 2 at 1 s, both for 2.5 s, the timer at 2.5 s
        // carries 1 against a current 2 and does nothing; the one at 3.5 s clears.
        if (!presenter || presenter->noticeGeneration_ != generation)
            return;
        // The enabled state is not asked here, so a notice is also cleared after the panel was
        // switched off.
        if (NotchCrossedDropNoticing* current = presenter->callbacks_.notch ? presenter->callbacks_.notch() : nullptr)
            current->clearCrossedDropNotice();
    });
}

}  // namespace ferrovel
