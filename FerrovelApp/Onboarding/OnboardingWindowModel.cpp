/*
 * Works out the footer, caption and closing texts of the onboarding window from plain values and
 * offers them to QML through one model. The model stores only its inputs; the texts are computed
 * anew at each read, and the single changed signal tells bindings to read them again. Ending the
 * flow stores completion first, then closes the window, then opens the menu-bar panel.
 */
#include "FerrovelApp/Onboarding/OnboardingWindowModel.h"

#include <QGuiApplication>
#include <QWindow>

#include <algorithm>

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Onboarding/OnboardingViewModel.h"

namespace ferrovel {

namespace {
constexpr const char* context = "OnboardingWindowView";
}

OnboardingFooter onboardingFooter(OnboardingStep step, bool canAdvancePermissions) {
    switch (step) {
        case OnboardingStep::welcome:
            //: Onboarding footer button
            return {false, localized(context, "Get Started").toStdString(), true, 1.0};
        case OnboardingStep::permissions: {
            //: Onboarding footer button
            const std::string label = localized(context, "Continue").toStdString();
            // One flag drives both the enabled state and the opacity, so they cannot disagree:
            // false gives a Back button and a disabled "Continue" at 0.4.
            return {true, label, canAdvancePermissions, canAdvancePermissions ? 1.0 : 0.4};
        }
        case OnboardingStep::pair:
            return {false, localized(context, "Continue").toStdString(), true, 1.0};
        case OnboardingStep::done:
            //: Onboarding footer button
            return {false, localized(context, "Open Menu-Bar App").toStdString(), true, 1.0};
    }
    return {};
}

std::string onboardingStepCaption(OnboardingStep step) {
    //: Onboarding footer caption: the step's number and the number of steps
    return localized(context, "Step %1 of %2", QString::number(OnboardingSteps::displayIndex(step)),
                     QString::number(OnboardingSteps::count))
        .toStdString();
}

int clampedPairedCount(int count) {
    return std::max(count, 0);
}

std::string onboardingDoneSubtitle(int pairedCount) {
    // A count of -1 is clamped to 0 and takes the unpaired text below.
    if (clampedPairedCount(pairedCount) >= 1)
        return localized(context,
                         "Move your pointer to the screen edge toward your other Mac to start sharing.")
            .toStdString();
    return localized(context, "You can pair a Mac any time from the menu-bar icon.").toStdString();
}

std::string pairedPillText(int count) {
    // Exactly 1 has a text of its own; other counts go through the counted form.
    if (count == 1)
        return localized(context, "1 Mac paired").toStdString();
    //: The number of paired Macs on the last onboarding step
    return localizedCount(context, "%n Macs paired", count).toStdString();
}

// The flag is written before the close, so it is already stored when closing sets off other work,
// and it is stored even with no focused window.
void finishOnboarding(OnboardingGate& gate, QWindow* focusedWindow) {
    gate.markCompleted();
    if (focusedWindow)
        focusedWindow->close();
}

OnboardingWindowModel::OnboardingWindowModel(QObject* parent) : QObject(parent) {}

void OnboardingWindowModel::setStepValue(int raw) {
    // The fallback applies before the comparison: 7 on the welcome step becomes welcome, equals
    // step_ and emits nothing.
    const OnboardingStep step = OnboardingSteps::fromRaw(raw).value_or(OnboardingStep::welcome);
    if (step == step_)
        return;
    step_ = step;
    Q_EMIT changed();
}

void OnboardingWindowModel::setCanAdvancePermissions(bool value) {
    if (value == canAdvance_)
        return;
    canAdvance_ = value;
    Q_EMIT changed();
}

// An object of another type casts to null and is treated as no pairing at all.
void OnboardingWindowModel::setPairing(QObject* pairing) {
    auto* model = qobject_cast<PairingViewModel*>(pairing);
    if (model == pairing_.data())
        return;
    // The old connection goes first; otherwise the former model's peer changes would still emit
    // changed here.
    QObject::disconnect(pairingConnection_);
    pairing_ = model;
    if (model)
        pairingConnection_ =
            connect(model, &PairingViewModel::pairedPeersChanged, this, &OnboardingWindowModel::changed);
    Q_EMIT changed();
}

// The guarded pointer turns null when the pairing model is destroyed, and the count then reads 0.
int OnboardingWindowModel::pairedCount() const {
    const auto* model = qobject_cast<const PairingViewModel*>(pairing_.data());
    return model ? static_cast<int>(model->pairedPeers().size()) : 0;
}

void OnboardingWindowModel::finish(QObject* onboarding) {
    auto* model = qobject_cast<OnboardingViewModel*>(onboarding);
    if (!model)
        return;
    // A copy, since gate() gives a const reference; it shares the model's defaults store, so the
    // flag it writes is the one the model reads.
    OnboardingGate gate = model->gate();
    finishOnboarding(gate, QGuiApplication::focusWindow());
    model->openMenuBarApp();
}

}  // namespace ferrovel
