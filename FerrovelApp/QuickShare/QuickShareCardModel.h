#pragma once
// The menu-bar panel's side of the Quick Share card: what the card shows, read from the controller's
// view model after every change, and where its actions go (the controller, its registry and the
// panel's own folder picker). It keeps no Quick Share state of its own. A model made by QML takes
// the defaults and the chooser services installed on its engine. GUI thread only.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>

#include <memory>
#include <vector>

#include "FerrovelApp/QuickShare/QuickShareFolderPickerState.h"
#include "FerrovelApp/QuickShare/QuickShareMountState.h"
#include "FerrovelApp/QuickShare/QuickShareRemoteDevice.h"
#include "FerrovelApp/QuickShare/QuickShareSettingsSectionModel.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

class QuickShareController;

// The card's view of the paired Macs: id, displayName, shareCount and shares ({id (upper-case UUID),
// displayName}), in the view model's order.
QVariantList quickShareRemoteDeviceRows(const std::vector<QuickShareRemoteDevice>& devices);
// "mounted", "failed", "unavailable" or "mounting".
QString quickShareMountStateName(QuickShareMountState::Kind kind);

class QuickShareCardModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QObject* controller READ controller WRITE setController NOTIFY controllerChanged)
    Q_PROPERTY(QVariantList localShares READ localShares NOTIFY changed)
    Q_PROPERTY(bool localSharesSuppressed READ localSharesSuppressed NOTIFY changed)
    Q_PROPERTY(QVariantList remoteDevices READ remoteDevices NOTIFY changed)
    Q_PROPERTY(QString mountState READ mountState NOTIFY changed)
    // The failed attempt's message; empty unless the mount failed.
    Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY changed)
    Q_PROPERTY(QString mountReason READ mountReason NOTIFY changed)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
    Q_PROPERTY(QuickShareFolderPickerState* folderPicker READ folderPicker NOTIFY controllerChanged)

public:
    explicit QuickShareCardModel(QObject* parent = nullptr);
    QuickShareCardModel(platform::DefaultsStore& defaults, QuickShareSectionServices services,
                        QObject* parent = nullptr);
    ~QuickShareCardModel() override;

    void classBegin() override {}
    void componentComplete() override;

    QObject* controller() const { return controller_; }
    void setController(QObject* controller);
    QVariantList localShares() const { return localShares_; }
    bool localSharesSuppressed() const { return localSharesSuppressed_; }
    QVariantList remoteDevices() const { return remoteDevices_; }
    QString mountState() const { return mountState_; }
    QString failureMessage() const { return failureMessage_; }
    // Why the drive cannot mount on this system, in one line; empty while it can.
    QString mountReason() const { return mountReason_; }
    QString statusLine() const { return statusLine_; }
    QuickShareFolderPickerState* folderPicker() const { return picker_.get(); }

    // The local section's add button: the panel's picker opens its chooser.
    Q_INVOKABLE void shareFolder();
    Q_INVOKABLE void openOriginal(const QString& id);
    Q_INVOKABLE void toggleShareActive(const QString& id);
    Q_INVOKABLE void setShareReadOnly(const QString& id, bool readOnly);
    Q_INVOKABLE void removeShare(const QString& id);
    // The drive's open button: the drive opens when mounted, else a mount is asked for.
    Q_INVOKABLE void openDrive();
    // A remote share row, by the Mac's and the share's display names, passed on unchanged.
    Q_INVOKABLE void revealRemoteShare(const QString& deviceName, const QString& shareName);
    // The failure box's Retry: a fresh attempt that first clears what earlier runs left mounted.
    Q_INVOKABLE void retryMount();

Q_SIGNALS:
    void controllerChanged();
    void changed();

private:
    QuickShareController* live() const;
    void reload();

    platform::DefaultsStore* defaults_ = nullptr;
    QuickShareSectionServices services_;
    QPointer<QObject> controller_;
    QMetaObject::Connection changedConnection_;
    std::unique_ptr<QuickShareFolderPickerState> picker_;
    QVariantList localShares_;
    bool localSharesSuppressed_ = false;
    QVariantList remoteDevices_;
    QString mountState_ = quickShareMountStateName(QuickShareMountState::Kind::unavailable);
    QString failureMessage_;
    QString mountReason_;
    QString statusLine_;
    platform::Logger log_{"app.ferrovel.app", "quick-share-card"};
};

}  // namespace ferrovel
