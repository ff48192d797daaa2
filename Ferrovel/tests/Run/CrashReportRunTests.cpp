// A crash report's road as a user meets it: the program a fatal signal ends is started again, offers
// the report in its prompt, and "Send" posts it, redacted, to the report service (a loopback HTTPS
// server trusted through the test-only authorities file); the next start offers nothing.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Ferrovel/tests/Run/AccessibleTree.h"
#include "Ferrovel/tests/Run/RunDesktop.h"
#include "FerrovelApp/Diagnostics/DiagnosticsRuntime.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelDiagnostics/Envelope/ReportCoding.h"
#include "FerrovelDiagnostics/Signature/ReportSignature.h"
#include "FerrovelDiagnostics/tests/ReportServer.h"
#include "FerrovelNet/Reachability/LastAdvertisedPeerNameStore.h"
#include "FerrovelSecurityTransport/Identity/IdentityFactory.h"
#include "FerrovelSecurityTransport/Pins/KeychainPinStore.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Foundation/HostName.h"
#include "platform/Security/Keychain.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using namespace ferrovel::runtest;
namespace fs = std::filesystem;

namespace {

// Names this run's home, broadcast name and known peer carry, found nowhere in what is sent.
const std::string userWord = "quillonmarsh";
const std::string broadcastName = "Quillons Studio";
const std::string peerName = "Tamsins Laptop";
const std::string peerID = "C0FFEE00-1111-2222-3333-444455556666";
// A Mac this one last heard advertise itself, known by that name alone.
const std::string advertisedName = "Orlas iMac";

struct CrashReportRun : testing::Test, Desktop {
    CrashReportRun() {
        readsAccessibility = true;
        extraEnvironment["XDG_STATE_HOME"] = (home.path() / userWord / "state").string();
        extraEnvironment["HOME"] = (home.path() / userWord).string();
        fs::create_directories(home.path() / userWord);
    }
    fs::path stateFolder() const { return home.path() / userWord / "state" / "ferrovel"; }
    fs::path spool() const { return stateFolder() / "DiagnosticReports"; }
    std::vector<fs::path> spooledReports() const {
        std::vector<fs::path> found;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(spool(), error))
            if (entry.path().filename().string().ends_with(".ips"))
                found.push_back(entry.path());
        return found;
    }
    // The prompt's enabled Send button, when the accessibility tree shows one within the bound.
    std::optional<AccessibleElement> sendButton(std::chrono::milliseconds bound) const {
        std::optional<AccessibleElement> found;
        std::vector<AccessibleElement> seen;
        testsupport::waitFor(
            [&] {
                seen = AccessibleTree::read(*accessibility);
                const bool prompt = AccessibleTree::find(seen, [](const AccessibleElement& e) {
                                        return e.name == "Ferrovel quit unexpectedly";
                                    }).has_value();
                const auto send = AccessibleTree::find(seen, [](const AccessibleElement& e) {
                    return e.name == "Send" && e.role == "push button" && e.enabled() && e.showing();
                });
                if (prompt && send)
                    found = seen[*send];
                return found.has_value();
            },
            bound);
        if (!found)
            lastSeen = AccessibleTree::describe(seen);
        return found;
    }
    mutable std::string lastSeen;
    // The first element the test keeps that the tree shows within the bound.
    std::optional<AccessibleElement> element(const std::function<bool(const AccessibleElement&)>& keep,
                                             std::chrono::milliseconds bound) const {
        return AccessibleTree::await(*accessibility, keep, bound, &lastSeen);
    }
};

}  // namespace

TEST_F(CrashReportRun, TheNextStartOffersTheCrashAndSendPostsItRedacted) {
    if (!startDesktop())
        GTEST_SKIP() << "Xvfb, dbus-daemon or the tray host is not available";
    const auto server =
        testsupport::ReportServer::start(FERROVEL_SOURCE_DIR "/FerrovelDiagnostics/tests/report_server.py");
    ASSERT_TRUE(server);
    extraEnvironment["FERROVEL_REPORT_CA_FILE"] = server->certificate("server").string();
    {
        platform::FileDefaultsStore defaults(home.path() / "config" / "ferrovel", "app.ferrovel", nullptr,
                                             std::make_shared<platform::SystemClock>());
        defaults.set(DiagnosticsRuntime::reportBaseURLKey, server->base());
        defaults.set(SettingsKey::broadcastDisplayName, broadcastName);
        defaults.set(LastAdvertisedPeerNameStore::key,
                     platform::DefaultsValue::Dictionary{
                         {"D00D0000-1111-2222-3333-444455556666", platform::DefaultsValue(advertisedName)}});
        defaults.set("app.ferrovel.hasCompletedOnboarding", true);
    }
    {
        // A paired Mac in the program's own pin store, signed with the identity the program will use.
        auto keychain =
            std::make_shared<platform::FileKeychain>(home.path() / "data" / "ferrovel" / "keychain");
        IdentityFactory factory(keychain);
        KeychainPinStore pins(
            PairingViewModel::pinService, PairingViewModel::legacyPinService,
            PinSigningIdentity{PairingViewModel::identityLabel, {PairingViewModel::legacyIdentityLabel}},
            keychain, factory);
        ASSERT_TRUE(pins.addPersisting({peerID, TLSFingerprint{Bytes(32, 0xAB)}, peerName}));
    }

    auto first = startProgram();
    ASSERT_TRUE(first->waitForOutput("Ferrovel launched")) << first->output();
    first->signal(SIGSEGV);
    EXPECT_EQ(first->waitForExit(), 128 + SIGSEGV) << first->output();

    auto second = startProgram();
    ASSERT_TRUE(second->waitForOutput("Ferrovel launched")) << second->output();
    ASSERT_EQ(spooledReports().size(), 1u) << second->output();
    const std::string spooled = readFile(spooledReports()[0]);
    const auto send = sendButton(std::chrono::seconds(30));
    ASSERT_TRUE(send) << lastSeen << keepForFailure("crash-report-prompt", second.get());
    XClient x(display->name());
    ASSERT_TRUE(x.ok());
    x.clickAt(send->centre());

    const nlohmann::json request = server->nextRequest();
    ASSERT_FALSE(request.is_null()) << second->output();
    EXPECT_EQ(request.value("method", ""), "POST");
    EXPECT_EQ(request.value("path", ""), "/report");
    const std::string body = testsupport::ReportServer::body(request);
    const ReportEnvelope envelope = ReportCoding::decode(body);
    EXPECT_EQ(envelope.kind, ReportKind::crash);
    const auto input = ReportSignature::parse(spooled);
    ASSERT_TRUE(input);
    EXPECT_EQ(envelope.signature, ReportSignature::compute(*input));
    const std::string logStore = readFile(stateFolder() / "log" / "ferrovel.log");
    std::vector<std::string> hidden{
        (home.path() / userWord).string(), userWord, broadcastName, peerName, peerID, machineID};
    // This computer's own name too, unless it is so short that any text might hold it.
    if (const auto host = platform::localizedHostName(); host && host->size() >= 4)
        hidden.push_back(*host);
    for (const std::string& text : hidden) {
        EXPECT_EQ(body.find(text), std::string::npos) << text << " was sent";
        EXPECT_EQ(logStore.find(text), std::string::npos) << text << " was logged";
    }
    EXPECT_EQ(second->output().find("pin store read"), std::string::npos) << "the pin store answered in time";
    // The last sent report holds the very bytes.
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            return readFile(home.path() / "data" / "ferrovel" / "Diagnostics" / "lastSentReport.json") ==
                   body;
        },
        std::chrono::seconds(10)));
    second->signal(SIGTERM);
    EXPECT_EQ(second->waitForExit(), 0) << second->output();

    // Started without its menu-bar icon, the program opens its Settings window on the General pane.
    {
        platform::FileDefaultsStore defaults(home.path() / "config" / "ferrovel", "app.ferrovel", nullptr,
                                             std::make_shared<platform::SystemClock>());
        defaults.set(SettingsKey::showMenuBarIcon, false);
    }
    auto third = startProgram();
    ASSERT_TRUE(third->waitForOutput("launch scan: nothing new to report", std::chrono::seconds(30)))
        << third->output();
    EXPECT_FALSE(sendButton(std::chrono::milliseconds(500))) << "nothing is offered";
    const auto keepShow = [](const AccessibleElement& e) {
        return e.name == "Show last sent report" && e.role == "push button" && e.enabled();
    };
    auto show = element(keepShow, std::chrono::seconds(30));
    ASSERT_TRUE(show) << lastSeen << keepForFailure("general-pane", third.get());
    // The section is below the fold: the wheel over the pane brings it up, as a user scrolls.
    const QPoint overPane(show->centre().x() - 200, 400);
    for (int turn = 0; turn < 40 && !show->showing(); ++turn) {
        x.moveTo(overPane.x(), overPane.y());
        x.button(5, true);
        x.button(5, false);
        show = element(keepShow, std::chrono::seconds(5));
        ASSERT_TRUE(show);
    }
    ASSERT_TRUE(show->showing()) << keepForFailure("general-pane-scrolled", third.get());
    // The wheel's scroll may still be settling: the button is read again before each click, and a
    // click that landed where it no longer was is made again.
    const auto sheetShown = [](const AccessibleElement& e) {
        return e.name == "Last sent report" && e.role != "push button" && e.showing();
    };
    std::optional<AccessibleElement> sheet;
    for (int click = 0; click < 3 && !sheet; ++click) {
        show = element(keepShow, std::chrono::seconds(5));
        ASSERT_TRUE(show);
        x.clickAt(show->centre());
        sheet = element(sheetShown, std::chrono::seconds(click < 2 ? 5 : 15));
    }
    EXPECT_TRUE(sheet) << lastSeen << keepForFailure("last-sent-sheet", third.get());
    third->signal(SIGTERM);
    EXPECT_EQ(third->waitForExit(), 0) << third->output();
}
