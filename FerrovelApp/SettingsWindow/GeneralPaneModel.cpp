/*
 * Turns what the user does in a settings pane into writes to a defaults store and calls on a
 * bundle of service callbacks, and offers the results to QML as properties. The bundle comes
 * through the constructor or, for an object made by QML, from a property that install() must have
 * left on the engine beforehand; both ways end in setServices(). The store and the callbacks may
 * be absent, so the handlers test for them before use. Reading the last sent report is the one job
 * that leaves the GUI thread: it runs on one queue and hands its result back on another.
 */
#include "FerrovelApp/SettingsWindow/GeneralPaneModel.h"

#include <QQmlEngine>
#include <QVariant>
#include <QVariantMap>

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/DesignModule.h"
#include "FerrovelApp/Diagnostics/CrashReportPreview.h"
#include "FerrovelApp/Diagnostics/DiagnosticsService.h"
#include "FerrovelApp/Diagnostics/LastSentReportStore.h"
#include "FerrovelApp/Model/MacNames.h"
#include "FerrovelApp/Onboarding/OnboardingGate.h"
#include "FerrovelApp/Settings/BroadcastName.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/SettingsWindow/SettingsResetPlan.h"
#include "FerrovelApp/Shell/MenuBarPanelActions.h"
#include "FerrovelCore/Support/UnicodeText.h"

// QVariant can carry the shared pointer only as a declared metatype. The macro specialises a Qt
// template, so it has to stand outside the namespace, with the type's full name.
Q_DECLARE_METATYPE(std::shared_ptr<ferrovel::GeneralPaneServices>)

namespace ferrovel {
namespace {

// No declared property of the engine has this name, so setProperty() keeps it as a dynamic one.
// The writer and both readers must use the same key.
constexpr const char* servicesProperty = "_ferrovelGeneralPaneServices";

// The entry with a code's title in the given naming rule.
std::vector<GeneralPaneModel::LanguageEntry> entriesNamed(
    std::vector<std::string> codes,
    const std::function<std::optional<std::string>(const std::string&)>& name) {
    // Put in before the codes are sorted and never sorted itself, so it stays on top.
    std::vector<GeneralPaneModel::LanguageEntry> entries{{GeneralPaneModel::tr("System Default"), QString()}};
    // An empty code would clash with the first entry, whose empty value makes languageChanged()
    // remove the override.
    std::erase_if(codes, [](const std::string& code) { return code.empty() || code == "Base"; });
    std::sort(codes.begin(), codes.end());
    // std::unique drops only equal neighbours, so the sort has to come first. For example,
    // {"pt-BR", "Base", "de", "de"} becomes {"de", "pt-BR"}, which gives three entries in all.
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    for (const std::string& code : codes)
        entries.push_back({QString::fromStdString(name(code).value_or(code)), QString::fromStdString(code)});
    return entries;
}

}  // namespace

GeneralPaneModel::GeneralPaneModel(QObject* parent) : QObject(parent) {}

// The store is kept by address and must outlive the model.
GeneralPaneModel::GeneralPaneModel(platform::DefaultsStore& defaults,
                                   std::function<void(const QString&)> applyAppearance,
                                   GeneralPaneServices services, QObject* parent)
    : QObject(parent), defaults_(&defaults), applyAppearance_(std::move(applyAppearance)) {
    setServices(std::move(services));
}

// Installing again replaces the bundle for models made later; those already made keep the copy
// they took in classBegin().
void GeneralPaneModel::install(QQmlEngine& engine, GeneralPaneServices services) {
    engine.setProperty(servicesProperty,
                       QVariant::fromValue(std::make_shared<GeneralPaneServices>(std::move(services))));
}

std::shared_ptr<const GeneralPaneServices> GeneralPaneModel::installedServices(const QQmlEngine& engine) {
    return engine.property(servicesProperty).value<std::shared_ptr<GeneralPaneServices>>();
}

// Without a QML engine the model keeps what its constructor gave it.
void GeneralPaneModel::classBegin() {
    QQmlEngine* engine = qmlEngine(this);
    if (!engine)
        return;
    defaults_ = DesignModule::installedDefaults(*engine);
    // The lambda holds a bare pointer, so the appearance object must still exist whenever
    // appearanceChanged() runs.
    if (Appearance* appearance = DesignModule::installedAppearance(*engine))
        applyAppearance_ = [appearance](const QString& value) { appearance->applySetting(value); };
    const auto services = engine->property(servicesProperty).value<std::shared_ptr<GeneralPaneServices>>();
    if (!defaults_)
        log_.error("no defaults are installed: the pane stores nothing");
    if (!services)
        log_.error("no General pane services are installed");
    // With nothing installed an empty bundle is used: the switch reads off, the language list
    // holds just its first entry, and the handlers find no callbacks to run.
    setServices(services ? *services : GeneralPaneServices{});
}

void GeneralPaneModel::setServices(GeneralPaneServices services) {
    services_ = std::move(services);
    // The status is read once here and cached; setLaunchAtLogin() keeps it current afterwards.
    launchAtLogin_ = services_.loginItemEnabled && services_.loginItemEnabled();
    Q_EMIT servicesChanged();
    Q_EMIT launchAtLoginChanged();
}

// Worked out again on each read, but bindings read it again only after servicesChanged.
QString GeneralPaneModel::hostName() const {
    return QString::fromStdString(MacNames::localDisplayName(
        services_.localizedHostName ? services_.localizedHostName() : std::nullopt));
}

QVariantList GeneralPaneModel::languageEntriesList() const {
    QVariantList list;
    for (const LanguageEntry& entry : languageEntries(services_.shippedLocalizations))
        list.append(QVariantMap{{"title", entry.title}, {"value", entry.value}});
    return list;
}

void GeneralPaneModel::nameEdited(const QString& text) {
    const std::string typed = text.toStdString();
    const std::string clean = sanitizeBroadcastName(typed);
    // Text that is already clean is not written, which is what ends the round trip through the
    // store.
    if (clean == typed || !defaults_)
        return;
    // The write comes back as one more change, which finds nothing left to do.
    defaults_->set(SettingsKey::broadcastDisplayName, clean);
}

bool GeneralPaneModel::showsThisMacLine(const QString& name) const {
    // Only the typed name is trimmed, and the comparison is exact. If hostName() gives "Studio",
    // then " Studio " hides the line while "studio" shows it.
    return UnicodeText::trimmingWhiteSpace(name.toStdString()) != hostName().toStdString();
}

QString GeneralPaneModel::thisMacLine() const {
    return tr("This Mac: %1").arg(hostName());
}

QString GeneralPaneModel::noTrayLine() const {
    if (!services_.hasTray || services_.hasTray())
        return {};
    return tr("No system tray was found on this desktop, so Ferrovel opens this window when it starts.");
}

void GeneralPaneModel::setLaunchAtLogin(bool on) {
    try {
        // A missing callback is thrown as an error so that it takes the same path as a refusal:
        // logged, status read back, message shown.
        if (!services_.setLoginItemEnabled)
            throw std::runtime_error("the login item cannot be changed here");
        services_.setLoginItemEnabled(on);
        if (launchAtLogin_ != on) {
            launchAtLogin_ = on;
            Q_EMIT launchAtLoginChanged();
        }
    } catch (const std::exception& error) {
        log_.error("login item change failed: {}", error.what());
        // Set back without asking the login item again: a second refusal would only replace this
        // message with one about a change nobody asked for.
        launchAtLogin_ = services_.loginItemEnabled && services_.loginItemEnabled();
        // Said even when the value is the old one: the switch that asked shows the other position.
        Q_EMIT launchAtLoginChanged();
        const QString message = QString::fromUtf8(error.what());
        // The same message twice in a row raises no second signal.
        if (message != loginError_) {
            loginError_ = message;
            Q_EMIT loginErrorChanged();
        }
    }
}

// Only passes the value on; nothing is stored here.
void GeneralPaneModel::appearanceChanged(const QString& value) {
    if (applyAppearance_)
        applyAppearance_(value);
}

void GeneralPaneModel::languageChanged(const QString& code) {
    if (!defaults_)
        return;
    if (code.isEmpty()) {
        defaults_->remove(SettingsResetPlan::interfaceLanguageOverride);
        log_.info("interface language: the system's, after a relaunch");
        return;
    }
    defaults_->set(SettingsResetPlan::interfaceLanguageOverride,
                   platform::DefaultsValue::Array{platform::DefaultsValue(code.toStdString())});
    log_.info("interface language: {}, after a relaunch", code.toStdString());
}

void GeneralPaneModel::resetOnboarding() {
    if (!defaults_)
        return;
    // The gate holds its store shared; this one outlives the pane, so it is lent without ownership.
    OnboardingGate(std::shared_ptr<platform::DefaultsStore>(std::shared_ptr<void>(), defaults_)).reset();
    log_.notice("onboarding reset: the setup window shows at the next launch");
}

// Defined here and only declared in the header, so users of the header need neither of the two
// report types.
struct GeneralPaneModel::LastSentReport {
    ReportEnvelope envelope;
    CrashReportPreview::Display display;
};

void GeneralPaneModel::crashReportModeChosen(const QString& raw) {
    const auto mode = ReportModeFromRaw(raw.toStdString());
    if (!mode || !defaults_)
        return;
    // The notification centre is lent as a raw pointer, null when the services have none.
    DiagnosticsService::setMode(*mode, *defaults_, services_.notifications.get());
}

void GeneralPaneModel::reportABug() {
    if (services_.notifications)
        services_.notifications->post(ferrovelReportABug);
}

void GeneralPaneModel::resetInstallID() {
    if (defaults_)
        DiagnosticsService::resetInstallID(*defaults_);
}

// Needs both queues and the folder callback; otherwise it returns and leaves the properties as
// they were.
void GeneralPaneModel::loadLastSentReport() {
    if (!services_.utilityQueue || !services_.mainQueue || !services_.diagnosticsFolder)
        return;
    const std::weak_ptr<GeneralPaneModel*> weak = self_;
    // The work captures copies of the callback and the queue and never touches the model, which
    // may be destroyed while the file is being read.
    services_.utilityQueue->async([weak, folder = services_.diagnosticsFolder, main = services_.mainQueue] {
        // Stays null when there is no folder or no report. The null is still delivered, so a
        // report shown earlier is cleared.
        std::shared_ptr<const LastSentReport> loaded;
        if (const auto where = folder()) {
            if (auto envelope = LastSentReportStore::load(*where)) {
                // Has to run before the envelope is moved from in the next statement.
                CrashReportPreview::Display display = CrashReportPreview::displayText(*envelope);
                loaded = std::make_shared<const LastSentReport>(
                    LastSentReport{std::move(*envelope), std::move(display)});
            }
        }
        main->async([weak, loaded] {
            // Locking keeps the pointer cell alive, not the model itself. The check holds for the
            // lines below because the model is destroyed on the GUI thread, which the main queue
            // must therefore serve.
            const auto self = weak.lock();
            if (!self)
                return;
            (*self)->lastSentReport_ = loaded;
            Q_EMIT(*self)->lastSentReportChanged();
        });
    });
}

QString GeneralPaneModel::lastSentReportText() const {
    return lastSentReport_ ? QString::fromStdString(lastSentReport_->display.text) : QString();
}

bool GeneralPaneModel::lastSentReportTruncated() const {
    return lastSentReport_ && lastSentReport_->display.isTruncated;
}

std::vector<GeneralPaneModel::LanguageEntry> GeneralPaneModel::languageEntries(
    std::vector<std::string> codes, const std::string& localeName) {
    // Capturing the locale by reference is enough, as entriesNamed() is done with the function
    // before it returns.
    return entriesNamed(std::move(codes), [&localeName](const std::string& code) {
        return UnicodeText::languageName(code, localeName);
    });
}

std::vector<GeneralPaneModel::LanguageEntry> GeneralPaneModel::languageEntries(
    std::vector<std::string> codes) {
    return entriesNamed(std::move(codes),
                        [](const std::string& code) { return UnicodeText::languageName(code); });
}

}  // namespace ferrovel
