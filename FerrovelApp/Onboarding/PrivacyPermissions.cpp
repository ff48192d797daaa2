#include "FerrovelApp/Onboarding/PrivacyPermissions.h"

#include <QQmlEngine>
#include <QVariant>

#include "platform/Log/Logger.h"

Q_DECLARE_METATYPE(std::shared_ptr<ferrovel::PermissionModelMaker>)

namespace ferrovel {
namespace {
constexpr const char* makerProperty = "_ferrovelPermissionModelMaker";
}  // namespace

PrivacyPermissions::PrivacyPermissions(QObject* parent) : QObject(parent) {}

PrivacyPermissions::~PrivacyPermissions() {
    model_.reset();
}

void PrivacyPermissions::install(QQmlEngine& engine, PermissionModelMaker maker) {
    engine.setProperty(makerProperty,
                       QVariant::fromValue(std::make_shared<PermissionModelMaker>(std::move(maker))));
}

void PrivacyPermissions::setPairing(QObject* pairing) {
    if (pairing == pairing_)
        return;
    pairing_ = pairing;
    *pairingSeen_ = pairing;
    Q_EMIT pairingChanged();
}

void PrivacyPermissions::componentComplete() {
    QQmlEngine* engine = qmlEngine(this);
    const auto maker =
        engine ? engine->property(makerProperty).value<std::shared_ptr<PermissionModelMaker>>() : nullptr;
    if (!maker || !*maker) {
        platform::Logger("app.ferrovel.app", "onboarding").error("no permission model maker is installed");
        return;
    }
    // Weakly: the model may refresh while the central model is already gone.
    std::weak_ptr<QPointer<QObject>> seen = pairingSeen_;
    model_ = (*maker)([seen] {
        const auto pairing = seen.lock();
        return pairing && *pairing && (*pairing)->property("localNetworkDenied").toBool();
    });
    Q_EMIT modelChanged();
}

}  // namespace ferrovel
