#pragma once
#include <QtQml/qqmlregistration.h>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <string>

#include "FerrovelApp/Onboarding/OnboardingGate.h"
#include "FerrovelApp/Onboarding/OnboardingStep.h"

class QWindow;

namespace ferrovel {

// The onboarding window's footer on one step.
struct OnboardingFooter {
    // Back shows on the permissions step only.
    bool showsBack = false;
    std::string primaryLabel;
    bool primaryEnabled = true;
    // A disabled primary button is drawn dimmed.
    double primaryOpacity = 1.0;
    bool operator==(const OnboardingFooter&) const = default;
};

// "Get Started", "Continue", "Continue", "Open Menu-Bar App"; always enabled but on the permissions
// step without both required grants.
OnboardingFooter onboardingFooter(OnboardingStep step, bool canAdvancePermissions);
// "Step 2 of 4".
std::string onboardingStepCaption(OnboardingStep step);
// A count below 0 counts as none.
int clampedPairedCount(int count);
// The done step's subtitle: where sharing starts with a paired Mac, where pairing lives without one.
std::string onboardingDoneSubtitle(int pairedCount);
// "1 Mac paired", "3 Macs paired".
std::string pairedPillText(int count);
// The last button: onboarding is stored as completed, then the focused window (when there is one)
// closes.
void finishOnboarding(OnboardingGate& gate, QWindow* focusedWindow);

// The footer and step texts of the onboarding window for its view: follows `step`, `canAdvance` and the
// paired Macs of `pairing` (the central app model). Lives on the GUI thread.
class OnboardingWindowModel : public QObject {
    Q_OBJECT
    QML_ELEMENT

    // The step's raw value, 0 to 3 (others read as welcome).
    Q_PROPERTY(int step READ stepValue WRITE setStepValue NOTIFY changed)
    Q_PROPERTY(
        bool canAdvancePermissions READ canAdvancePermissions WRITE setCanAdvancePermissions NOTIFY changed)
    // The central app model, whose paired Macs the done step counts; null counts none.
    Q_PROPERTY(QObject* pairing READ pairing WRITE setPairing NOTIFY changed)

    Q_PROPERTY(bool showsBack READ showsBack NOTIFY changed)
    Q_PROPERTY(QString primaryLabel READ primaryLabel NOTIFY changed)
    Q_PROPERTY(bool primaryEnabled READ primaryEnabled NOTIFY changed)
    Q_PROPERTY(double primaryOpacity READ primaryOpacity NOTIFY changed)
    Q_PROPERTY(QString caption READ caption NOTIFY changed)
    Q_PROPERTY(int stepCount READ stepCount CONSTANT)
    Q_PROPERTY(int pairedCount READ pairedCount NOTIFY changed)

public:
    explicit OnboardingWindowModel(QObject* parent = nullptr);

    OnboardingStep step() const { return step_; }
    int stepValue() const { return static_cast<int>(step_); }
    void setStepValue(int raw);
    bool canAdvancePermissions() const { return canAdvance_; }
    void setCanAdvancePermissions(bool value);
    QObject* pairing() const { return pairing_.data(); }
    void setPairing(QObject* pairing);

    bool showsBack() const { return footer().showsBack; }
    QString primaryLabel() const { return QString::fromStdString(footer().primaryLabel); }
    bool primaryEnabled() const { return footer().primaryEnabled; }
    double primaryOpacity() const { return footer().primaryOpacity; }
    QString caption() const { return QString::fromStdString(onboardingStepCaption(step_)); }
    int stepCount() const { return OnboardingSteps::count; }
    int pairedCount() const;

    Q_INVOKABLE QString doneSubtitle(int pairedCount) const {
        return QString::fromStdString(onboardingDoneSubtitle(pairedCount));
    }
    Q_INVOKABLE QString pillText(int count) const { return QString::fromStdString(pairedPillText(count)); }
    // Stores the completion flag in the defaults `onboarding` (an OnboardingViewModel) keeps, then closes
    // the application's focused window.
    Q_INVOKABLE void finish(QObject* onboarding);

Q_SIGNALS:
    void changed();

private:
    OnboardingFooter footer() const { return onboardingFooter(step_, canAdvance_); }

    OnboardingStep step_ = OnboardingStep::welcome;
    bool canAdvance_ = false;
    QPointer<QObject> pairing_;
    QMetaObject::Connection pairingConnection_;
};

}  // namespace ferrovel
