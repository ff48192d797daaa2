/*
 * Turns the controller's view model into plain values that QML can bind to, and passes the card's
 * actions on. setController() rebuilds the folder picker, connects to the controller's change
 * signal and calls reload(), which takes a full snapshot and signals only if something differs.
 * For a model made by QML, componentComplete() supplies the services and then sets the controller
 * again.
 */
#include "FerrovelApp/QuickShare/QuickShareCardModel.h"

#include <QQmlEngine>
#include <QVariantMap>

#include <utility>

#include "FerrovelApp/Design/DesignModule.h"
#include "FerrovelApp/QuickShare/QuickShareController.h"
#include "FerrovelApp/QuickShare/QuickShareShareActions.h"

namespace ferrovel {

QVariantList quickShareRemoteDeviceRows(const std::vector<QuickShareRemoteDevice>& devices) {
    QVariantList rows;
    for (const QuickShareRemoteDevice& device : devices) {
        QVariantList shares;
        for (const QuickShareRemoteShare& share : device.shares)
            shares.append(
                QVariantMap{{QStringLiteral("id"), QString::fromStdString(share.id.uuidString())},
                            {QStringLiteral("displayName"), QString::fromStdString(share.displayName)}});
        // shareCount is copied from the device, not counted from the rows built above.
        rows.append(QVariantMap{{QStringLiteral("id"), QString::fromStdString(device.id)},
                                {QStringLiteral("displayName"), QString::fromStdString(device.displayName)},
                                {QStringLiteral("name"), QString::fromStdString(device.name)},
                                {QStringLiteral("shareCount"), static_cast<qlonglong>(device.shareCount)},
                                {QStringLiteral("shares"), shares}});
    }
    return rows;
}

QString quickShareMountStateName(QuickShareMountState::Kind kind) {
    switch (kind) {
        case QuickShareMountState::Kind::mounted:
            return QStringLiteral("mounted");
        case QuickShareMountState::Kind::failed:
            return QStringLiteral("failed");
        case QuickShareMountState::Kind::unavailable:
            return QStringLiteral("unavailable");
        case QuickShareMountState::Kind::mounting:
            return QStringLiteral("mounting");
    }
    // Reached only by a value outside the enumerators. With no default case, the compiler can warn
    // when a new kind is not handled.
    return QStringLiteral("unavailable");
}

QuickShareCardModel::QuickShareCardModel(QObject* parent) : QObject(parent) {}

QuickShareCardModel::QuickShareCardModel(platform::DefaultsStore& defaults,
                                         QuickShareSectionServices services, QObject* parent)
    : QObject(parent), defaults_(&defaults), services_(std::move(services)) {}

// Disconnects before the members are destroyed. QObject's own cleanup runs only after that, and
// reload() writes to those members.
QuickShareCardModel::~QuickShareCardModel() {
    QObject::disconnect(changedConnection_);
}

// QML may assign the controller before this call, when the defaults and services are not set yet.
// A picker built that early lacks them, so the controller is set a second time below.
void QuickShareCardModel::componentComplete() {
    QQmlEngine* engine = qmlEngine(this);
    // Without a QML engine, the values given to the constructor stay in place.
    if (!engine)
        return;
    defaults_ = DesignModule::installedDefaults(*engine);
    if (const auto services = QuickShareSettingsSectionModel::installedServices(*engine))
        services_ = *services;
    else
        log_.error("no Quick Share chooser services are installed: the card cannot add a folder");
    if (controller_) {
        QObject* const controller = controller_;
        // Cleared first, because setController() returns early when given the controller it
        // already has.
        controller_ = nullptr;
        setController(controller);
    }
}

// controller_ is a QPointer, so a destroyed controller reads as null, just like an object of
// another type. Callers look it up for each use instead of keeping the result.
QuickShareController* QuickShareCardModel::live() const {
    return qobject_cast<QuickShareController*>(controller_.data());
}

void QuickShareCardModel::setController(QObject* controller) {
    // The picker_ test lets the first call through even for a null controller, so a picker is
    // built in that case too.
    if (controller == controller_ && picker_)
        return;
    QObject::disconnect(changedConnection_);
    controller_ = controller;
    QuickShareFolderPickerState::Services pickerServices{services_.chooser, services_.home,
                                                         services_.isProtected, defaults_};
    QuickShareController* const quickShare = live();
    QuickShareFolderPickerState::AddShare add;
    if (quickShare) {
        // shared_from_this() requires the controller to be owned by a shared_ptr already.
        add = QuickShareFolderPickerState::through(quickShare->shared_from_this());
        changedConnection_ =
            connect(quickShare, &QuickShareController::changed, this, &QuickShareCardModel::reload);
    } else if (controller) {
        log_.error("the card's controller is no Quick Share controller");
    }
    picker_ = std::make_unique<QuickShareFolderPickerState>(std::move(pickerServices), std::move(add));
    reload();
    // folderPicker uses this signal too, so it is emitted only after the new picker is in place.
    Q_EMIT controllerChanged();
}

// Without a controller the starting values stand: empty lists and texts, and the state
// "unavailable". A card that loses its controller is thus cleared by the same path that fills it.
void QuickShareCardModel::reload() {
    QuickShareController* const quickShare = live();
    QVariantList shares;
    bool suppressed = false;
    QVariantList devices;
    QuickShareMountState state = QuickShareMountState::unavailable();
    QString status;
    QString reason;
    if (quickShare) {
        const QuickShareViewModel& model = quickShare->viewModel();
        shares = quickShareRows(model.localShares());
        suppressed = model.localSharesSuppressed();
        devices = quickShareRemoteDeviceRows(model.remoteDevices());
        state = model.mountState();
        status = model.statusLine();
        reason = model.mountReasonLine();
    }
    // Null for every state but Failed, so an old failure message disappears once the state moves
    // on.
    const auto* failed = std::get_if<QuickShareMountState::Failed>(&state.value);
    const QString failure = failed ? QString::fromStdString(failed->message) : QString();
    const QString stateName = quickShareMountStateName(state.kind());
    // All these properties share one signal, so emitting it for an equal snapshot would make QML
    // evaluate every binding again and rebuild the lists for nothing.
    if (shares == localShares_ && suppressed == localSharesSuppressed_ && devices == remoteDevices_ &&
        stateName == mountState_ && failure == failureMessage_ && status == statusLine_ &&
        reason == mountReason_)
        return;
    localShares_ = std::move(shares);
    localSharesSuppressed_ = suppressed;
    remoteDevices_ = std::move(devices);
    mountState_ = stateName;
    failureMessage_ = failure;
    mountReason_ = reason;
    statusLine_ = status;
    // Emitted after the last field is stored, so no handler sees a mix of old and new values.
    Q_EMIT changed();
}

void QuickShareCardModel::shareFolder() {
    // There is no picker until setController() has run; a click before that does nothing.
    if (picker_)
        picker_->presentPanel();
}

void QuickShareCardModel::openOriginal(const QString& id) {
    QuickShareShareActions::openOriginal(live(), id);
}

void QuickShareCardModel::toggleShareActive(const QString& id) {
    QuickShareShareActions::toggleActive(live(), id);
}

void QuickShareCardModel::setShareReadOnly(const QString& id, bool readOnly) {
    QuickShareShareActions::setReadOnly(live(), id, readOnly);
}

void QuickShareCardModel::removeShare(const QString& id) {
    QuickShareShareActions::remove(live(), id);
}

void QuickShareCardModel::openDrive() {
    if (QuickShareController* const quickShare = live())
        quickShare->openDrive();
}

void QuickShareCardModel::revealRemoteShare(const QString& deviceName, const QString& shareName) {
    // Without a controller the click is dropped. toStdString() passes the names on as UTF-8.
    if (QuickShareController* const quickShare = live())
        quickShare->revealRemoteShare(deviceName.toStdString(), shareName.toStdString());
}

void QuickShareCardModel::retryMount() {
    if (QuickShareController* const quickShare = live())
        quickShare->mount(true);
}

}  // namespace ferrovel
