/*
 * Feeds the settings section from the controller's view model and passes the user's actions back.
 * A new controller gets a fresh folder picker and a connection from its changed signal to
 * reload(), which copies the rows, switch and mount reason and signals only real differences. The
 * mount point is not cached but read from the defaults each time. The sidebar hint takes its own
 * path: worked out on a background queue when both queues are present, then handed back through
 * setHint().
 */
#include "FerrovelApp/QuickShare/QuickShareSettingsSectionModel.h"

#include <QQmlEngine>
#include <QVariantMap>

#include <utility>

#include "FerrovelApp/Design/DesignModule.h"
#include "FerrovelApp/QuickShare/QuickShareController.h"
#include "FerrovelApp/QuickShare/QuickShareShareActions.h"
#include "FerrovelApp/Settings/FerrovelSettings.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/Shell/FolderChooser.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountDriver.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Defaults.h"

// Lets a QVariant hold this pointer type, which install() and installedServices() rely on to keep
// the services in an engine property.
Q_DECLARE_METATYPE(std::shared_ptr<ferrovel::QuickShareSectionServices>)

namespace ferrovel {
namespace {

constexpr const char* servicesProperty = "_ferrovelQuickShareSectionServices";

}  // namespace

// The IDs are written as text that the share actions parse back into UUIDs. Only these four fields
// reach the rows, so reload() sees no difference when something else in a record changes.
QVariantList quickShareRows(const std::vector<QuickShareRecord>& shares) {
    QVariantList rows;
    for (const QuickShareRecord& share : shares)
        rows.append(QVariantMap{{QStringLiteral("id"), QString::fromStdString(share.id.uuidString())},
                                {QStringLiteral("displayName"), QString::fromStdString(share.displayName)},
                                {QStringLiteral("readOnly"), share.readOnly},
                                {QStringLiteral("active"), share.active}});
    return rows;
}

QuickShareSettingsSectionModel::QuickShareSettingsSectionModel(QObject* parent)
    : QObject(parent), alive_(std::make_shared<QuickShareSettingsSectionModel*>(this)) {}

QuickShareSettingsSectionModel::QuickShareSettingsSectionModel(platform::DefaultsStore& defaults,
                                                               QuickShareSectionServices services,
                                                               QObject* parent)
    : QObject(parent),
      defaults_(&defaults),
      services_(std::move(services)),
      alive_(std::make_shared<QuickShareSettingsSectionModel*>(this)) {}

// Cut here because QObject drops its connections only after this class's members are gone; until
// then a changed signal could still run reload() on destroyed members.
QuickShareSettingsSectionModel::~QuickShareSettingsSectionModel() {
    QObject::disconnect(changedConnection_);
}

void QuickShareSettingsSectionModel::install(QQmlEngine& engine, QuickShareSectionServices services) {
    engine.setProperty(servicesProperty,
                       QVariant::fromValue(std::make_shared<QuickShareSectionServices>(std::move(services))));
}

std::shared_ptr<const QuickShareSectionServices> QuickShareSettingsSectionModel::installedServices(
    const QQmlEngine& engine) {
    // The type asked for has to be the one install() stored, without const; a mismatch would give
    // a null pointer. The const is added on return.
    return engine.property(servicesProperty).value<std::shared_ptr<QuickShareSectionServices>>();
}

bool QuickShareSettingsSectionModel::staleExportSidebarHint(
    const std::vector<std::string>& aliasNames, const std::optional<std::vector<MountTableEntry>>& table) {
    if (!aliasNames.empty())
        return true;
    return table && !LegacyMountDriver::netAutomountFerrovelLoopbackEntries(*table).empty();
}

// QML may set the controller before this runs, when the defaults and services are not yet known.
void QuickShareSettingsSectionModel::componentComplete() {
    QQmlEngine* engine = qmlEngine(this);
    if (!engine)
        return;
    defaults_ = DesignModule::installedDefaults(*engine);
    const auto services = installedServices(*engine);
    if (!defaults_)
        log_.error("no defaults are installed: the section stores nothing");
    if (!services)
        log_.error("no Quick Share section services are installed: no folder can be chosen");
    else
        services_ = *services;
    if (controller_) {
        // The picker built for an early controller holds empty services. Clearing controller_
        // first gets past the same-controller check in setController(), which then builds the
        // picker again with the installed ones.
        QObject* const controller = controller_;
        controller_ = nullptr;
        setController(controller);
    }
    // mountPoint() is empty while there are no defaults, so bindings that read it earlier must
    // read again.
    Q_EMIT mountPointChanged();
}

QuickShareController* QuickShareSettingsSectionModel::live() const {
    return qobject_cast<QuickShareController*>(controller_.data());
}

void QuickShareSettingsSectionModel::setController(QObject* controller) {
    // A null controller still passes the first time, since picker_ is not built yet; it then gets
    // a picker with no way to add shares.
    if (controller == controller_ && picker_)
        return;
    // Without this the previous controller's changes would go on triggering reload(). It comes
    // before live(), which already looks at the new controller.
    QObject::disconnect(changedConnection_);
    controller_ = controller;
    QuickShareFolderPickerState::Services pickerServices{services_.chooser, services_.home, services_.isProtected,
                                                         defaults_};
    QuickShareController* const quickShare = live();
    QuickShareFolderPickerState::AddShare add;
    if (quickShare) {
        add = QuickShareFolderPickerState::through(quickShare->shared_from_this());
        changedConnection_ = connect(quickShare, &QuickShareController::changed, this,
                                     &QuickShareSettingsSectionModel::reload);
    } else if (controller) {
        log_.error("the section's controller is no Quick Share controller");
    }
    picker_ = std::make_unique<QuickShareFolderPickerState>(std::move(pickerServices), std::move(add));
    // The rows are brought up to date before controllerChanged, so its listeners find the new
    // controller's shares.
    reload();
    Q_EMIT controllerChanged();
}

// Without a controller the section shows no shares, the switch on and no mount reason.
void QuickShareSettingsSectionModel::reload() {
    QuickShareController* const quickShare = live();
    QVariantList rows = quickShare ? quickShareRows(quickShare->viewModel().localShares()) : QVariantList();
    const bool sharing = quickShare ? quickShare->viewModel().sharingFromThisMac() : true;
    const QString reason = quickShare ? quickShare->viewModel().mountReasonLine() : QString();
    // Compared apart from the rows, because the early return below would otherwise swallow a
    // change in the reason alone.
    if (reason != mountReason_) {
        mountReason_ = reason;
        Q_EMIT mountReasonChanged();
    }
    // The rows and the switch share one signal, so a difference in either sends it. Repeated calls
    // with nothing new stay silent.
    if (rows == shares_ && sharing == sharingFromThisMac_)
        return;
    shares_ = std::move(rows);
    sharingFromThisMac_ = sharing;
    Q_EMIT sharesChanged();
}

QString QuickShareSettingsSectionModel::mountPoint() const {
    if (!defaults_)
        return {};
    return QString::fromStdString(FerrovelSettings::quickShareMountPoint(*defaults_));
}

void QuickShareSettingsSectionModel::appeared() {
    if (QuickShareController* const quickShare = live())
        quickShare->reapplySettings();
    refreshStaleExportSidebarHint();
}

void QuickShareSettingsSectionModel::setSharingFromThisMac(bool on) {
    if (QuickShareController* const quickShare = live())
        quickShare->setSharingFromThisMac(on);
    // Takes over what the view model now says rather than trusting the requested value.
    reload();
}

void QuickShareSettingsSectionModel::autoMountChanged(bool on) {
    if (QuickShareController* const quickShare = live())
        quickShare->setAutoMount(on);
}

void QuickShareSettingsSectionModel::chooseMountPoint() {
    if (!services_.chooser || !defaults_) {
        log_.error("no folder chooser is installed");
        return;
    }
    // The chooser picks the mount folder itself, so it starts one level up: a stored
    // /Users/me/Drive opens /Users/me.
    const std::filesystem::path start =
        std::filesystem::path(FerrovelSettings::quickShareMountPoint(*defaults_)).parent_path();
    // The answer may come after the section is gone; the QPointer is null by then and the choice
    // is dropped.
    services_.chooser->chooseFolder(start, [self = QPointer<QuickShareSettingsSectionModel>(this)](auto folder) {
        if (self)
            self->mountPointChosen(folder);
    });
}

void QuickShareSettingsSectionModel::mountPointChosen(const std::optional<std::filesystem::path>& folder) {
    // No folder, or an empty path, leaves the stored mount point as it was.
    if (!folder || folder->empty() || !defaults_)
        return;
    // Stored before the controller is told, since reapplySettings() is given no path of its own.
    defaults_->set(SettingsKey::quickShareMountPoint, folder->string());
    Q_EMIT mountPointChanged();
    if (QuickShareController* const quickShare = live())
        quickShare->reapplySettings();
}

void QuickShareSettingsSectionModel::refreshStaleExportSidebarHint() {
    // Listing the home folder and reading the mount table may block: neither runs here.
    auto work = [names = services_.staleAliasNames, table = services_.mountTable, home = services_.home] {
        // With no function or no home folder there are simply no alias names, and the mount table
        // alone decides.
        const std::vector<std::string> aliases = names && !home.empty() ? names(home) : std::vector<std::string>();
        std::optional<std::vector<MountTableEntry>> entries;
        if (table) {
            try {
                entries = table->entries();
            } catch (const std::exception&) {
                entries.reset();  // the hint goes by the alias names alone
            }
        }
        return staleExportSidebarHint(aliases, entries);
    };
    // Handing the work over and back takes both queues; if either is missing it runs right here
    // and the hint is set before the call returns.
    if (!services_.background || !services_.main) {
        setHint(work());
        return;
    }
    services_.background->async([work = std::move(work), main = services_.main,
                                 weak = std::weak_ptr<QuickShareSettingsSectionModel*>(alive_)] {
        const bool shown = work();
        // The model is reached only on the main queue. The weak pointer fails to lock once the
        // model has released alive_. When refreshes overlap, the answer that arrives last stands.
        main->async([weak, shown] {
            if (const auto self = weak.lock())
                (*self)->setHint(shown);
        });
    });
}

void QuickShareSettingsSectionModel::setHint(bool shown) {
    if (shown == staleHint_)
        return;
    staleHint_ = shown;
    Q_EMIT staleExportSidebarHintChanged();
}

void QuickShareSettingsSectionModel::openOriginal(const QString& id) {
    QuickShareShareActions::openOriginal(live(), id);
}

void QuickShareSettingsSectionModel::toggleShareActive(const QString& id) {
    QuickShareShareActions::toggleActive(live(), id);
}

void QuickShareSettingsSectionModel::setShareReadOnly(const QString& id, bool readOnly) {
    QuickShareShareActions::setReadOnly(live(), id, readOnly);
}

void QuickShareSettingsSectionModel::removeShare(const QString& id) {
    QuickShareShareActions::remove(live(), id);
}

}  // namespace ferrovel
