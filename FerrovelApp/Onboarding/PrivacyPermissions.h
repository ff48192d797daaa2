#pragma once
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>

#include <functional>
#include <memory>

#include "FerrovelApp/Onboarding/OnboardingViewModel.h"

class QQmlEngine;

namespace ferrovel {

// Makes a pane's own permission model, given how to read whether discovery found local-network access
// refused. The composition root installs one on each engine whose views show permissions.
using PermissionModelMaker =
    std::function<std::unique_ptr<OnboardingViewModel>(std::function<bool()> localNetworkDenied)>;

// A view's own permission model: made once, when the item is made, from the maker installed on its
// engine, reading `localNetworkDenied` of `pairing` (the central app model) at every refresh. It lives
// as long as the item; starting and stopping its polling is the view's.
class PrivacyPermissions : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QObject* pairing READ pairing WRITE setPairing NOTIFY pairingChanged)
    // The OnboardingViewModel; null when the engine has no maker.
    Q_PROPERTY(QObject* model READ model NOTIFY modelChanged)

public:
    explicit PrivacyPermissions(QObject* parent = nullptr);
    ~PrivacyPermissions() override;

    static void install(QQmlEngine& engine, PermissionModelMaker maker);

    QObject* pairing() const { return pairing_; }
    void setPairing(QObject* pairing);
    QObject* model() const { return model_.get(); }
    OnboardingViewModel* viewModel() const { return model_.get(); }

    void classBegin() override {}
    void componentComplete() override;

signals:
    void pairingChanged();
    void modelChanged();

private:
    QPointer<QObject> pairing_;
    std::unique_ptr<OnboardingViewModel> model_;
    // What the model's check reads; cleared before the model goes, so no late refresh reaches this.
    std::shared_ptr<QPointer<QObject>> pairingSeen_ = std::make_shared<QPointer<QObject>>();
};

}  // namespace ferrovel
