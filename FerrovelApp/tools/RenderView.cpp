// Renders one view with fixture state to a PNG, so a person can look at it:
//   ferrovel-render-view <component> [fixture.json] [--dark] [--size WxH] -o out.png
// <component> is a type of the compiled-in modules ("FerrovelMark") or a .qml file. The fixture is a
// JSON object of the view's properties; its member "surface" holds Surface values for the view and
// "defaults" the stored settings its setting bindings read (an in-memory store) and "permissions" the
// facts a pane's own permission model reads ("accessibility", "inputMonitoring" and "tapOpens" as
// Booleans, "location" as "granted", "denied", "notApplicable" or "notDetermined", "mdns" as a Boolean,
// absent: not checked). Its member "accent" sets the accent
// colour. The General pane reads "hostName" (text) and "loginItem" (a Boolean: whether it opens at login;
// a change of it is refused). The Lock & Login pane reads "lockLogin": the login-screen model's state
// (see lockLoginState below). ArrangementEditorView's fixture is an editor fixture
// (ArrangementEditorFixture.h), from which the view's model is built.
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cstdio>
#include <stdexcept>

#include "FerrovelApp/Arrangement/ArrangementEditorFixture.h"
#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/SettingBinding.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/Onboarding/PrivacyPermissions.h"
#include "FerrovelApp/SettingsWindow/GeneralPaneModel.h"
#include "FerrovelApp/SettingsWindow/LockLoginPaneModel.h"
#include "platform/AppKit/AppActivation.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/Defaults.h"

namespace {

// Returns 2, so main can pass it straight on as the exit status for bad arguments; failures after
// parsing exit with 1 instead.
int usage() {
    std::fprintf(
        stderr,
        "usage: ferrovel-render-view <component|file.qml> [fixture.json] [--dark] [--size WxH] -o out.png\n");
    return 2;
}

// A permission model that answers the fixture's facts and never ticks.
ferrovel::PermissionModelMaker fixedPermissions(const QVariantMap& facts,
                                                ferrovel::platform::ManualDispatchQueueFactory& queues,
                                                std::shared_ptr<ferrovel::platform::DefaultsStore> defaults) {
    using ferrovel::LocationPermissionStatus;
    // A fact the fixture leaves out reads as false here, because toBool on an invalid QVariant
    // yields false. tapOpens below differs: its default is true, so a fixture has to switch it off
    // explicitly.
    const bool accessibility = facts.value(QStringLiteral("accessibility")).toBool();
    const bool inputMonitoring = facts.value(QStringLiteral("inputMonitoring")).toBool();
    const bool tapOpens = facts.value(QStringLiteral("tapOpens"), true).toBool();
    const QString locationText = facts.value(QStringLiteral("location")).toString();
    // Compared by exact, case-sensitive text. An absent or misspelt status falls through to
    // notDetermined without an error.
    const LocationPermissionStatus location =
        locationText == QLatin1String("granted")         ? LocationPermissionStatus::granted
        : locationText == QLatin1String("denied")        ? LocationPermissionStatus::denied
        : locationText == QLatin1String("notApplicable") ? LocationPermissionStatus::notApplicable
                                                         : LocationPermissionStatus::notDetermined;
    // Absent: the mDNS daemon is not checked.
    const QVariant mdns = facts.value(QStringLiteral("mdns"));
    // The maker may run long after this function has returned, so the facts and the shared store
    // are captured by value. The queue factory is captured by reference and must outlive both the
    // maker and whatever engine it is installed on.
    return [=, &queues](std::function<bool()> localNetworkDenied) {
        ferrovel::OnboardingViewModel::Checks checks;
        checks.accessibilityGranted = [=] { return accessibility; };
        checks.inputMonitoringGranted = [=] { return inputMonitoring; };
        checks.tapStartSucceeds = [=] { return tapOpens; };
        // The one check that does not come from the fixture's facts: whoever calls the maker
        // supplies it.
        checks.localNetworkDenied = std::move(localNetworkDenied);
        checks.supportsLocalNetworkPane = [] {
            return ferrovel::OnboardingViewModel::osSupportsLocalNetworkPane();
        };
        checks.locationPermissionStatus = [=] { return location; };
        // Leaving the function empty is how "not checked" is expressed. A fixture value of false
        // is still valid, so it installs a check that answers false.
        if (mdns.isValid())
            checks.mdnsDaemonRunning = [running = mdns.toBool()] { return running; };
        // The gate and the view's setting bindings share the same store, so the fixture's
        // "defaults" reach both. The manual queue, activation and simulated event system stand in
        // for the real platform services.
        return std::make_unique<ferrovel::OnboardingViewModel>(
            ferrovel::OnboardingStep::permissions, ferrovel::OnboardingGate(defaults), std::move(checks),
            ferrovel::OnboardingViewModel::Services{
                queues.mainQueue(),
                std::make_shared<ferrovel::platform::ManualAppActivation>(),
                nullptr,
                ferrovel::platform::SimulatedEventSystem::make(),
                {},
                {}});
    };
}

// The login-screen model's state from a fixture: enabled, busy, helperIsBundled,
// agentAccessibilityUnanswered and agentPointsElsewhere (Booleans); serviceStatus ("notRegistered",
// "enabled", "requiresApproval", "notFound"); readiness (a state's name); agentCanPostEvents (a
// Boolean, absent: unknown); message; daemon (absent: no answer) with agentInstalled, fileVaultOn and
// lastAgentStart (seconds since 1970); pairedPeers, each {machineID, deviceName, allowed}.
ferrovel::LockLoginPaneState lockLoginState(const QVariantMap& fixture) {
    using ferrovel::platform::BackgroundServiceStatus;
    // Fields the fixture does not name keep their defaults or read as false; helperIsBundled is
    // the exception and reads as true. An empty map is therefore a valid fixture, which is what
    // main passes when no "lockLogin" is given.
    ferrovel::LockLoginPaneState state;
    state.enabled = fixture.value(QStringLiteral("enabled")).toBool();
    state.busy = fixture.value(QStringLiteral("busy")).toBool();
    state.helperIsBundled = fixture.value(QStringLiteral("helperIsBundled"), true).toBool();
    state.agentAccessibilityUnanswered =
        fixture.value(QStringLiteral("agentAccessibilityUnanswered")).toBool();
    state.agentPointsElsewhere = fixture.value(QStringLiteral("agentPointsElsewhere")).toBool();
    const QString service = fixture.value(QStringLiteral("serviceStatus")).toString();
    // Exact names again; anything unknown or absent becomes notRegistered.
    state.serviceStatus = service == QLatin1String("enabled") ? BackgroundServiceStatus::enabled
                          : service == QLatin1String("requiresApproval")
                              ? BackgroundServiceStatus::requiresApproval
                          : service == QLatin1String("notFound") ? BackgroundServiceStatus::notFound
                                                                 : BackgroundServiceStatus::notRegistered;
    const std::string readiness = fixture.value(QStringLiteral("readiness")).toString().toStdString();
    // Finds the state by comparing its printed name, so no second table of names has to be kept
    // here. The loop relies on the enumerators running without gaps from 0 with ready as the last:
    // a state added after ready would never be matched. If no name fits, readiness keeps its
    // default.
    for (int raw = 0; raw <= static_cast<int>(ferrovel::LoginScreenState::ready); ++raw) {
        const auto candidate = static_cast<ferrovel::LoginScreenState>(raw);
        if (ferrovel::loginScreenStateName(candidate) == readiness)
            state.readiness = candidate;
    }
    // Tested with contains because absent and false differ: absent leaves the value unknown, while
    // false says that the agent cannot post events.
    if (fixture.contains(QStringLiteral("agentCanPostEvents")))
        state.agentCanPostEvents = fixture.value(QStringLiteral("agentCanPostEvents")).toBool();
    if (fixture.contains(QStringLiteral("message")))
        state.message = fixture.value(QStringLiteral("message")).toString().toStdString();
    // The presence of the member is what counts as an answer. An empty object "daemon": {} gives a
    // daemon that replied with no agent installed, whereas leaving it out gives no daemon status.
    if (fixture.contains(QStringLiteral("daemon"))) {
        const QVariantMap daemon = fixture.value(QStringLiteral("daemon")).toMap();
        ferrovel::PreLoginStatus status;
        status.agentInstalled = daemon.value(QStringLiteral("agentInstalled")).toBool();
        // Set only when given, so that a status can lack this fact without claiming that it is
        // false.
        if (daemon.contains(QStringLiteral("fileVaultOn")))
            status.fileVaultOn = daemon.value(QStringLiteral("fileVaultOn")).toBool();
        if (daemon.contains(QStringLiteral("lastAgentStart")))
            status.lastAgentStart = daemon.value(QStringLiteral("lastAgentStart")).toDouble();
        state.daemon = status;
    }
    // Peers keep the fixture's order. The same machineID goes into the list and, for an allowed
    // peer, into the set of allowed IDs, which is how the two are matched up; a peer without
    // "allowed" is listed but not allowed.
    for (const QVariant& entry : fixture.value(QStringLiteral("pairedPeers")).toList()) {
        const QVariantMap peer = entry.toMap();
        const std::string id = peer.value(QStringLiteral("machineID")).toString().toStdString();
        state.pairedPeers.push_back(
            {id, {}, peer.value(QStringLiteral("deviceName")).toString().toStdString()});
        if (peer.value(QStringLiteral("allowed")).toBool())
            state.allowedPeerIDs.insert(id);
    }
    return state;
}

// A login-screen model that holds the fixture's state and does nothing.
class FixedLockLoginSource final : public ferrovel::LockLoginPaneSource {
public:
    // Takes the state once at construction. No method changes it afterwards, so every call of
    // state() returns an equal copy and the rendered picture cannot shift between reads.
    explicit FixedLockLoginSource(ferrovel::LockLoginPaneState state) : state_(std::move(state)) {}
    ferrovel::LockLoginPaneState state() const override { return state_; }
    void setEnabled(bool) override {}
    void registerDaemon() override {}
    void openLoginItems() override {}
    void reinstallHelper() override {}
    void removeHelper() override {}
    void requestAgentAccessibility() override {}
    void setAllowed(bool, const std::string&) override {}
    void restartForRemoteLogin() override {}
    // Calls done before returning rather than later, since there is nothing to wait for and a
    // caller that depends on the callback would otherwise stay pending. The test is needed because
    // calling an empty std::function throws.
    void refresh(std::function<void()> done) override {
        if (done)
            done();
    }
    // The state never changes, so there is nothing to watch and no watch object is handed out.
    std::shared_ptr<StatusWatch> watchStatus() override { return nullptr; }

private:
    ferrovel::LockLoginPaneState state_;
};

}  // namespace

// Parses the arguments, reads the fixture, installs the models the panes need, then loads the
// view, waits for a frame and saves it. Exits with 0 once the image is written, 1 when reading,
// loading, drawing or saving fails, and 2 for wrong arguments. The order of the locals matters:
// the view's engine refers to several of them, so they are declared before the harness and
// destroyed after it.
int main(int argc, char** argv) {
    // Runs before the application object exists, while prepareApplication needs to come after it.
    // The result of the latter is held in a local so that it lives until main returns.
    ferrovel::ViewHarness::prepareProcess();
    QGuiApplication app(argc, argv);
    const auto words = ferrovel::ViewHarness::prepareApplication();

    QString component;
    QString fixturePath;
    QString output;
    QSize size;
    bool dark = false;
    // Taken from the application rather than argv, because Qt removes the options it handles
    // itself. The first entry is the program name.
    const QStringList args = app.arguments().mid(1);
    // Options that take a value advance i themselves. If "--size" or "-o" comes last, its i + 1
    // test fails and it drops to the branch for unknown options, which prints the usage text.
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg == QLatin1String("--dark")) {
            dark = true;
        } else if (arg == QLatin1String("--size") && i + 1 < args.size()) {
            // The anchors demand the whole argument: "800x600" gives 800 by 600, while "800x",
            // "800 x 600" and "800x600px" are refused. Without this option size stays a default
            // QSize, which is invalid and so tells "not given" apart from a real size.
            const auto match = QRegularExpression(QStringLiteral("^(\\d+)x(\\d+)$")).match(args[++i]);
            if (!match.hasMatch())
                return usage();
            size = QSize(match.captured(1).toInt(), match.captured(2).toInt());
        } else if (arg == QLatin1String("-o") && i + 1 < args.size()) {
            // The value is taken as it stands, so an output name may begin with a dash; a
            // component or fixture path may not, as the next branch would reject it.
            output = args[++i];
        } else if (arg.startsWith(QLatin1Char('-'))) {
            return usage();
        } else if (component.isEmpty()) {
            // Positional arguments fill the component first and the fixture second, wherever the
            // options stand between them. A third one is an error.
            component = arg;
        } else if (fixturePath.isEmpty()) {
            fixturePath = arg;
        } else {
            return usage();
        }
    }
    if (component.isEmpty() || output.isEmpty())
        return usage();

    QVariantMap properties;
    QVariantMap surface;
    QVariantMap stored;
    QVariantMap permissionFacts;
    QString accent;
    QString hostName;
    bool loginItem = false;
    QVariantMap lockLogin;
    // Owned here and declared before the harness, because the view gets only a raw pointer to it
    // through the "model" property; destroying it first would leave the view with a dangling
    // pointer.
    std::unique_ptr<ferrovel::ArrangementEditorModel> editorModel;
    if (!fixturePath.isEmpty()) {
        QFile file(fixturePath);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "render-view: cannot read %s\n", qPrintable(fixturePath));
            return 1;
        }
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
        // Covers both malformed JSON, where the document is null, and valid JSON of another kind,
        // such as an array. In the second case the parser has no error to report, so the first
        // half of the message carries the reason.
        if (!document.isObject()) {
            std::fprintf(stderr, "render-view: %s is not a JSON object: %s\n", qPrintable(fixturePath),
                         qPrintable(error.errorString()));
            return 1;
        }
        // From here on the reserved members are taken out of the map, not just read. What remains
        // is passed to the view as its properties, so a reserved name left in would be set on the
        // view as well.
        properties = document.object().toVariantMap();
        surface = properties.take(QStringLiteral("surface")).toMap();
        stored = properties.take(QStringLiteral("defaults")).toMap();
        permissionFacts = properties.take(QStringLiteral("permissions")).toMap();
        accent = properties.take(QStringLiteral("accent")).toString();
        hostName = properties.take(QStringLiteral("hostName")).toString();
        loginItem = properties.take(QStringLiteral("loginItem")).toBool();
        lockLogin = properties.take(QStringLiteral("lockLogin")).toMap();
        // The fixture is built from the untouched document, since the map has already lost its
        // reserved members. The properties are then replaced as a whole: this view gets its model
        // and no other property from the file.
        if (component == QLatin1String("ArrangementEditorView")) {
            const auto fixture = ferrovel::ArrangementEditorFixture::fromJson(document.object());
            editorModel = std::make_unique<ferrovel::ArrangementEditorModel>(fixture.sources());
            properties =
                QVariantMap{{QStringLiteral("model"), QVariant::fromValue<QObject*>(editorModel.get())}};
        }
    }
    auto defaults = std::make_shared<ferrovel::platform::InMemoryDefaultsStore>();
    // Values that have no form as a stored setting are skipped, so their keys stay unset in the
    // store.
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        if (const auto value = ferrovel::SettingBinding::fromVariant(it.value()))
            defaults->set(it.key().toStdString(), *value);
    }
    // Must outlive the harness, because the permission maker installed on its engine keeps a
    // reference to this factory.
    ferrovel::platform::ManualDispatchQueueFactory queues;

    ferrovel::Appearance appearance(nullptr);
    // Mode and accent are set before the harness is built on this object, so the view is never
    // loaded with another appearance.
    appearance.setMode(dark ? ferrovel::Appearance::Mode::dark : ferrovel::Appearance::Mode::light);
    if (!accent.isEmpty())
        appearance.setAccent(QColor(accent));
    ferrovel::ViewHarness harness(appearance);
    harness.useDefaults(*defaults);
    // This model and the two below are installed before the view is loaded, so that they are in
    // place when its bindings are first evaluated.
    ferrovel::PrivacyPermissions::install(harness.engine(),
                                          fixedPermissions(permissionFacts, queues, defaults));
    ferrovel::GeneralPaneServices general;
    general.loginItemEnabled = [loginItem] { return loginItem; };
    // Refuses by throwing, so a pane that tries the change meets a failure and the reported value
    // stays the fixture's.
    general.setLoginItemEnabled = [](bool) {
        throw std::runtime_error("The login item cannot change here.");
    };
    // An absent and an empty "hostName" are treated alike: both report that there is no name, not
    // a name of zero length.
    general.localizedHostName = [hostName]() -> std::optional<std::string> {
        if (hostName.isEmpty())
            return std::nullopt;
        return hostName.toStdString();
    };
    ferrovel::GeneralPaneModel::install(harness.engine(), std::move(general));
    // The locale is fixed instead of taken from the system, so the same fixture does not render
    // differently under another user's regional settings.
    ferrovel::LockLoginPaneModel::install(
        harness.engine(), {.source = std::make_shared<FixedLockLoginSource>(lockLoginState(lockLogin)),
                           .mainQueue = queues.mainQueue(),
                           .locale = QLocale(QLocale::English, QLocale::UnitedStates),
                           .displayName = {}});
    // The ending alone decides, and case matters: "Pane.qml" is loaded as a file, "Pane" as a type
    // of a compiled-in module.
    const bool loaded = component.endsWith(QLatin1String(".qml"))
                            ? harness.loadFile(component, properties, size)
                            : harness.loadComponent(component, properties, size);
    if (!loaded) {
        std::fprintf(stderr, "render-view: cannot load %s:\n%s\n", qPrintable(component),
                     qPrintable(harness.errors()));
        return 1;
    }
    // Applied after loading, when there is a view to receive it, and before waiting for the frame,
    // so that the grabbed picture shows these values.
    harness.setSurface(surface);
    if (!harness.waitForFrame()) {
        std::fprintf(stderr, "render-view: the view drew no frame\n");
        return 1;
    }
    const QImage image = harness.grab();
    // The format is named, so the file is a PNG whatever the output's extension. A null image is
    // caught first and reported in the same way as a failed write.
    if (image.isNull() || !image.save(output, "PNG")) {
        std::fprintf(stderr, "render-view: cannot write %s\n", qPrintable(output));
        return 1;
    }
    return 0;
}
