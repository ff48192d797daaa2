/*
 * Translates between the stored sharing settings and what the pane's pickers show, and carries out
 * the folder choice and the permission request. A QML-made model starts without defaults or
 * services and fetches both from its engine in componentComplete(), so install() has to run before
 * the pane is completed. Until then, and when either is missing, the write paths check for it and
 * store nothing.
 */
#include "FerrovelApp/SettingsWindow/SharingPaneModel.h"

#include <QMetaObject>
#include <QQmlEngine>

#include <utility>

#include "FerrovelApp/Design/DesignModule.h"
#include "FerrovelApp/Settings/FerrovelSettings.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/Shell/FolderChooser.h"

Q_DECLARE_METATYPE(std::shared_ptr<ferrovel::SharingPaneServices>)

namespace ferrovel {
namespace {

// The engine's dynamic property that install() writes and both readers look up; all three must use
// the same name.
constexpr const char* servicesProperty = "_ferrovelSharingPaneServices";
constexpr int64_t mebibyte = 1048576;

}  // namespace

int64_t bytes(ClipboardSizeCap cap) {
    // The enumerator's value is the limit in MiB: 32 gives 32 * 1048576 = 33554432. The cast comes
    // first so the product is computed in 64 bits.
    return static_cast<int64_t>(cap) * mebibyte;
}

ClipboardSizeCap ClipboardSizeCapFromStoredBytes(int64_t stored) {
    // Exactly 1048576 is still small and 1048577 is already large, so a stored count between the
    // two limits shows as large.
    return stored > mebibyte ? ClipboardSizeCap::large : ClipboardSizeCap::small;
}

ClipboardDirection clipboardDirectionShown(const std::optional<std::string>& stored) {
    return stored && ClipboardDirectionFromRaw(*stored) == ClipboardDirection::oneWay
               ? ClipboardDirection::oneWay
               : ClipboardDirection::twoWay;
}

SharingPaneModel::SharingPaneModel(QObject* parent) : QObject(parent) {}

SharingPaneModel::SharingPaneModel(platform::DefaultsStore& defaults, SharingPaneServices services,
                                   QObject* parent)
    : QObject(parent), defaults_(&defaults), services_(std::move(services)) {}

void SharingPaneModel::install(QQmlEngine& engine, SharingPaneServices services) {
    engine.setProperty(servicesProperty,
                       QVariant::fromValue(std::make_shared<SharingPaneServices>(std::move(services))));
}

std::shared_ptr<const SharingPaneServices> SharingPaneModel::installedServices(const QQmlEngine& engine) {
    return engine.property(servicesProperty).value<std::shared_ptr<SharingPaneServices>>();
}

void SharingPaneModel::componentComplete() {
    QQmlEngine* engine = qmlEngine(this);
    if (!engine)
        return;
    defaults_ = DesignModule::installedDefaults(*engine);
    // The services are copied below, so a later install() on the engine does not reach a pane
    // already completed.
    const auto services = engine->property(servicesProperty).value<std::shared_ptr<SharingPaneServices>>();
    if (!defaults_)
        log_.error("no defaults are installed: the pane stores nothing");
    if (!services)
        log_.error("no Sharing pane services are installed: no folder can be chosen");
    else
        services_ = *services;
}

void SharingPaneModel::setNotifier(QObject* notifier) {
    if (notifier == notifier_)
        return;
    notifier_ = notifier;
    Q_EMIT notifierChanged();
}

int SharingPaneModel::sizeCapShown(const QVariant& storedBytes) const {
    // The store's integer reading: a count that is no number reads as 0.
    bool ok = false;
    // Text such as "abc" fails the conversion, counts as 0 and so shows as segment 1.
    const qint64 stored = storedBytes.toLongLong(&ok);
    return static_cast<int>(ClipboardSizeCapFromStoredBytes(ok ? stored : 0));
}

void SharingPaneModel::sizeCapPicked(int raw) {
    const auto cap = ClipboardSizeCapFromRaw(raw);
    // A number that is no limit's value gives no cap, and the stored count stays as it was.
    if (cap && defaults_)
        defaults_->set(SettingsKey::clipboardMaxBytes, bytes(*cap));
}

QString SharingPaneModel::directionShown(const QVariant& stored) const {
    // Only a real string is accepted: a stored number is treated like a missing value and shows as
    // both ways, not converted to text first.
    const std::optional<std::string> text = stored.typeId() == QMetaType::QString
                                                ? std::optional<std::string>(stored.toString().toStdString())
                                                : std::nullopt;
    const std::string_view raw = rawValue(clipboardDirectionShown(text));
    return QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
}

void SharingPaneModel::chooseFolder() {
    if (!services_.chooser || !defaults_) {
        log_.error("no folder chooser is installed");
        return;
    }
    const std::filesystem::path start(FerrovelSettings::transferDestinationPath(*defaults_));
    services_.chooser->chooseFolder(start, [self = QPointer<SharingPaneModel>(this)](auto folder) {
        // The pane may have gone while the chooser was open.
        if (self)
            self->folderChosen(folder);
    });
}

void SharingPaneModel::folderChosen(const std::optional<std::filesystem::path>& folder) {
    if (!folder || folder->empty() || !defaults_)
        return;
    // The order of the tests matters: the probe runs only for a protected folder, and either
    // function may be unset. Its result decides only whether the notice is logged.
    if (services_.isProtected && services_.isProtected(*folder) && services_.probeWritable &&
        !services_.probeWritable(*folder))
        log_.notice("the chosen receive folder is not writable; it is kept all the same");
    defaults_->set(SettingsKey::transferDestinationPath, folder->string());
}

void SharingPaneModel::notifyChanged(bool on) {
    QObject* const asked = notifier();
    if (!on || !asked)
        return;
    // Called by name because the notifier is known only as a QObject; the method must be a slot or
    // invokable there, or the call returns false.
    if (!QMetaObject::invokeMethod(asked, "requestAuthorizationIfEnabled"))
        log_.error("the transfer notifier cannot ask for permission");
}

}  // namespace ferrovel
