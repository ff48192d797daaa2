/*
 * Keeps a question in a slot until it is answered or moved to a floating presenter. For a sheet,
 * the view calls confirm() or cancel() on the slot; for a floating host, the router takes the
 * prompt, dismisses the host and queues the prompt for the presenter. All three empty the slot
 * through take(), so the first to come gets the prompt with its callbacks and later ones find
 * nothing.
 */
#include "FerrovelApp/Design/ConfirmationPrompt.h"

#include <QQmlEngine>

#include "FerrovelApp/Design/ConfirmationWindowPresenter.h"
#include "FerrovelApp/Design/DesignModule.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

void ConfirmationSlot::present(ConfirmationPrompt prompt) {
    // A prompt replaced here is dropped with neither of its callbacks run.
    prompt_ = std::move(prompt);
    Q_EMIT promptChanged();
}

std::optional<ConfirmationPrompt> ConfirmationSlot::take() {
    // Exchanged, not just moved from: a moved-from optional still holds a value, and hasPrompt
    // would stay true.
    std::optional<ConfirmationPrompt> taken = std::exchange(prompt_, std::nullopt);
    if (taken)
        Q_EMIT promptChanged();
    return taken;
}

void ConfirmationSlot::confirm() {
    const auto taken = take();
    // The slot is already empty and the prompt held locally, so the callback may present a
    // follow-up question in the same slot.
    if (taken && taken->onConfirm)
        taken->onConfirm();
}

void ConfirmationSlot::cancel() {
    const auto taken = take();
    if (taken && taken->onCancel)
        taken->onCancel();
}

QString ConfirmationSlot::promptID() const {
    return prompt_ ? QString::fromStdString(prompt_->id) : QString();
}
QString ConfirmationSlot::title() const {
    return prompt_ ? QString::fromStdString(prompt_->title) : QString();
}
QString ConfirmationSlot::message() const {
    return prompt_ ? QString::fromStdString(prompt_->message) : QString();
}
QString ConfirmationSlot::confirmLabel() const {
    return prompt_ ? QString::fromStdString(prompt_->confirmLabel) : QString();
}

ConfirmationRouter::ConfirmationRouter(QObject* parent) : QObject(parent) {}

ConfirmationRouter::~ConfirmationRouter() {
    disconnect(slotConnection_);
}

void ConfirmationRouter::setPresentation(ConfirmationWindowPresenter* presenter,
                                         std::shared_ptr<platform::DispatchQueue> mainQueue) {
    presenter_ = presenter;
    mainQueue_ = std::move(mainQueue);
}

void ConfirmationRouter::componentComplete() {
    // A presenter set from C++ beforehand is kept.
    if (presenter_)
        return;
    if (QQmlEngine* engine = qmlEngine(this)) {
        const auto installed = DesignModule::installedConfirmations(*engine);
        setPresentation(installed.presenter, installed.mainQueue);
    }
}

void ConfirmationRouter::setSlot(ConfirmationSlot* slot) {
    if (slot == slot_)
        return;
    disconnect(slotConnection_);
    slot_ = slot;
    // A prompt already there is not taken up: only a change from here on is.
    lastID_ = slot && slot->hasPrompt() ? std::optional(slot->promptID()) : std::nullopt;
    if (slot)
        slotConnection_ =
            connect(slot, &ConfirmationSlot::promptChanged, this, &ConfirmationRouter::promptChanged);
    Q_EMIT slotChanged();
}

void ConfirmationRouter::setFloating(bool floating) {
    if (floating == floating_)
        return;
    floating_ = floating;
    Q_EMIT floatingChanged();
}

void ConfirmationRouter::setDismissHostScript(const QJSValue& dismissHost) {
    dismissHostScript_ = dismissHost;
    if (dismissHost.isCallable()) {
        dismissHost_ = [script = dismissHost]() mutable { script.call(); };
    } else {
        // A value that is not a function, such as undefined, removes the dismissal.
        dismissHost_ = nullptr;
    }
    Q_EMIT floatingChanged();
}

// Runs on every change of the slot, its emptying included. When prompt "a" arrives, lastID_
// becomes "a"; take() then signals again, and that nested call finds no prompt and resets lastID_.
// A later prompt "a" therefore counts as new.
void ConfirmationRouter::promptChanged() {
    if (!slot_)
        return;
    const std::optional<QString> id = slot_->hasPrompt() ? std::optional(slot_->promptID()) : std::nullopt;
    if (id == lastID_)
        return;
    // Recorded even when not floating, so a prompt first seen in the sheet is not taken up if
    // floating is switched on later.
    lastID_ = id;
    if (!floating_ || !id)
        return;
    auto prompt = slot_->take();
    if (!prompt)
        return;
    // Dismissing the host may take this router with it: keep what the rest needs first.
    const QPointer<ConfirmationWindowPresenter> presenter = presenter_;
    const std::shared_ptr<platform::DispatchQueue> mainQueue = mainQueue_;
    // Called through a copy, so the function outlives the router if the call destroys it.
    const std::function<void()> dismissHost = dismissHost_;
    if (dismissHost)
        dismissHost();
    if (!presenter || !mainQueue) {
        platform::Logger("app.ferrovel.app", "design")
            .error("no presenter for the floating confirmation {}", prompt->id);
        // With nowhere to show the question it counts as cancelled, so the asker still gets an
        // answer.
        if (prompt->onCancel)
            prompt->onCancel();
        return;
    }
    // After the turn that set the prompt and dismissed the host.
    mainQueue->async([presenter, prompt = std::move(*prompt)]() mutable {
        // Checked again, as the presenter may be destroyed before the queued turn runs.
        if (presenter)
            presenter->present(std::move(prompt));
    });
}

}  // namespace ferrovel
