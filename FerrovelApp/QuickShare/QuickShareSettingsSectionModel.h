#pragma once
// The Quick Share section of the Sharing pane: the switches and the mount point it shows, this
// Mac's shares as the rows read them, the section's folder picker and the hint about a stale export
// in the file manager's sidebar. It changes Quick Share only through the controller, its registry,
// the two stored settings and the picker. A model made by QML takes the defaults installed on its
// engine and the services installed with install(). GUI thread only.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/QuickShare/QuickShareFolderPickerState.h"
#include "FerrovelDriveLegacySpike/Mount/SystemMountTable.h"
#include "platform/Log/Logger.h"

class QQmlEngine;

namespace ferrovel {

class FolderChooser;
class QuickShareController;
struct QuickShareRecord;
namespace platform {
class DefaultsStore;
class DispatchQueue;
}  // namespace platform

struct QuickShareSectionServices {
    std::shared_ptr<FolderChooser> chooser;
    std::filesystem::path home;
    std::function<bool(const std::filesystem::path&)> isProtected;
    // The names of stale export aliases in a folder, and the system mount table (null: unreadable).
    std::function<std::vector<std::string>(const std::filesystem::path&)> staleAliasNames;
    std::shared_ptr<const MountTableReading> mountTable;
    // The hint is worked out on `background` and handed back on `main`.
    std::shared_ptr<platform::DispatchQueue> background;
    std::shared_ptr<platform::DispatchQueue> main;
};

// The rows' view of the shares: id (upper-case UUID), displayName, readOnly, active.
QVariantList quickShareRows(const std::vector<QuickShareRecord>& shares);

class QuickShareSettingsSectionModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QObject* controller READ controller WRITE setController NOTIFY controllerChanged)
    Q_PROPERTY(QVariantList shares READ shares NOTIFY sharesChanged)
    Q_PROPERTY(bool sharingFromThisMac READ sharingFromThisMac NOTIFY sharesChanged)
    Q_PROPERTY(QString mountPoint READ mountPoint NOTIFY mountPointChanged)
    Q_PROPERTY(QString mountReason READ mountReason NOTIFY mountReasonChanged)
    Q_PROPERTY(bool staleExportSidebarHint READ staleExportSidebarHint NOTIFY staleExportSidebarHintChanged)
    Q_PROPERTY(QuickShareFolderPickerState* folderPicker READ folderPicker NOTIFY controllerChanged)

public:
    explicit QuickShareSettingsSectionModel(QObject* parent = nullptr);
    QuickShareSettingsSectionModel(platform::DefaultsStore& defaults, QuickShareSectionServices services,
                                   QObject* parent = nullptr);
    ~QuickShareSettingsSectionModel() override;

    static void install(QQmlEngine& engine, QuickShareSectionServices services);
    // What install() left on the engine; null when nothing was installed.
    static std::shared_ptr<const QuickShareSectionServices> installedServices(const QQmlEngine& engine);
    // Whether the sidebar hint shows: a stale alias name, or one of this system's loopback exports
    // the automounter holds (none when the table could not be read).
    static bool staleExportSidebarHint(const std::vector<std::string>& aliasNames,
                                       const std::optional<std::vector<MountTableEntry>>& table);

    void classBegin() override {}
    void componentComplete() override;

    QObject* controller() const { return controller_; }
    void setController(QObject* controller);
    QVariantList shares() const { return shares_; }
    bool sharingFromThisMac() const { return sharingFromThisMac_; }
    QString mountPoint() const;
    // Why the drive cannot mount on this system, in one line; empty while it can.
    QString mountReason() const { return mountReason_; }
    bool staleExportSidebarHint() const { return staleHint_; }
    QuickShareFolderPickerState* folderPicker() const { return picker_.get(); }

    // The section came on screen: the controller acts on the settings, then the hint is worked out.
    Q_INVOKABLE void appeared();
    Q_INVOKABLE void setSharingFromThisMac(bool on);
    // "Mount Ferrovel Drive" was flipped (already stored).
    Q_INVOKABLE void autoMountChanged(bool on);
    // "Choose…": the chooser opens in the mount point's parent; its answer goes to mountPointChosen.
    Q_INVOKABLE void chooseMountPoint();
    void mountPointChosen(const std::optional<std::filesystem::path>& folder);
    Q_INVOKABLE void refreshStaleExportSidebarHint();

    Q_INVOKABLE void openOriginal(const QString& id);
    Q_INVOKABLE void toggleShareActive(const QString& id);
    Q_INVOKABLE void setShareReadOnly(const QString& id, bool readOnly);
    Q_INVOKABLE void removeShare(const QString& id);

Q_SIGNALS:
    void controllerChanged();
    void sharesChanged();
    void mountPointChanged();
    void mountReasonChanged();
    void staleExportSidebarHintChanged();

private:
    QuickShareController* live() const;
    void reload();
    void setHint(bool shown);

    platform::DefaultsStore* defaults_ = nullptr;
    QuickShareSectionServices services_;
    QPointer<QObject> controller_;
    QMetaObject::Connection changedConnection_;
    std::unique_ptr<QuickShareFolderPickerState> picker_;
    QVariantList shares_;
    bool sharingFromThisMac_ = true;
    QString mountReason_;
    bool staleHint_ = false;
    // Held by the hint's hop back: gone with the model, so a late answer is dropped.
    std::shared_ptr<QuickShareSettingsSectionModel*> alive_;
    platform::Logger log_{"app.ferrovel.app", "quick-share-settings"};
};

}  // namespace ferrovel
