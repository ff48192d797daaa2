// The app model and the menu-bar panel while the mDNS daemon cannot be reached, then once it answers:
// the model's Avahi directory on a message bus of the test's own where no daemon runs, then a daemon
// of the test's own started on that bus, through which a test peer advertises.
#include <gtest/gtest.h>
#include <QQuickItem>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Pairing/LivePairingSection.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelSecurityTransport/TXTRecord/DiscoveryTXT.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Environment/Environment.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Network/Interfaces.h"
#include "platform/Network/Network.h"
#include "testsupport/PrivateBus.h"
#include "testsupport/PrivateMdnsDaemon.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel {
namespace {

using namespace std::chrono_literals;
using testsupport::PrivateMdnsDaemon;

constexpr const char* notRunning = "The mDNS service (avahi-daemon) is not running";

TEST(DiscoveryDaemonAbsent, ThePanelSaysWhyUntilTheDaemonAnswersThenListsTheMacItFinds) {
    if (const auto why = PrivateMdnsDaemon::unavailableBecause())
        GTEST_SKIP() << *why;
    auto bus = testsupport::PrivateBus::start();
    ASSERT_TRUE(bus);
    testsupport::TemporaryFolder folder("ferrovel-mdns");
    // Read by the Avahi client each time it connects; set before anything here starts a thread.
    testsupport::ScopedEnv systemBus("DBUS_SYSTEM_BUS_ADDRESS", bus->address());

    auto directory = platform::AvahiServiceDirectory::make();
    platform::TestEnvironment test = platform::makeTestEnvironment();
    SettingsDefaults::registerInto(*test.defaults);
    auto live = std::make_shared<platform::LiveDispatchQueueFactory>(2);
    platform::Environment environment = test.environment();
    environment.queues = live;
    environment.clock = live->clock();
    environment.network = platform::LiveNetwork::make(
        {directory, [] { return std::make_shared<platform::ManualPathMonitor>(); }, 1});
    auto model =
        PairingViewModel::make(environment, "m-model", {[] { return std::optional<std::string>("Studio"); }});
    const auto pump = [&] { live->drainMainQueue(); };

    Appearance appearance{nullptr};
    platform::InMemoryDefaultsStore defaults;
    ViewHarness harness{appearance};
    appearance.setMode(Appearance::Mode::light);
    harness.useDefaults(defaults);
    ASSERT_TRUE(harness.loadFile(
        QStringLiteral(FERROVEL_SOURCE_DIR "/FerrovelApp/tests/fixtures/MenuBarPanelView.qml"),
        {{"pairing", QVariant::fromValue(static_cast<QObject*>(model.get()))}}))
        << harness.errors().toStdString();
    const auto notice = [&]() -> QQuickItem* {
        QQuickItem* item = harness.item("discoveryUnavailableNotice");
        return item && item->isVisible() ? item : nullptr;
    };
    const auto until = [&](const std::function<bool()>& condition, std::chrono::milliseconds bound) {
        return QTest::qWaitFor(
            [&] {
                pump();
                return condition();
            },
            static_cast<int>(bound.count()));
    };

    // No daemon: the model says why at once (no permission is taken as refused), and the panel shows
    // it above a list that is not looking.
    ASSERT_TRUE(until([&] { return notice() != nullptr; }, 20000ms));
    EXPECT_EQ(model->discoveryUnavailable(), notRunning);
    EXPECT_FALSE(model->localNetworkDenied());
    EXPECT_EQ(
        notice()->property("message").toString(),
        QStringLiteral("Can't look for computers nearby. The mDNS service (avahi-daemon) is not running."));
    const QStringList texts = harness.visibleTexts();
    EXPECT_TRUE(texts.contains("No computers found.")) << texts.join("|").toStdString();
    EXPECT_FALSE(texts.contains(QString::fromUtf8("Looking for computers nearby…")));

    // A Mac advertises, and the daemon starts: the notice goes and the Mac is listed, with no call.
    const std::string peerHash = DiscoveryTXT::serviceInstanceName("m-loft");
    auto peer = directory->advertise(
        platform::DnsSdService{peerHash, PairingViewModel::serviceType, "local.",
                               DiscoveryTXT::make("m-loft", "Loft", PeerDiscovery::protocolVersion, "", 0)},
        50127, live->makeQueue("peer"));
    auto daemon = PrivateMdnsDaemon::start(bus->address(), folder.path());
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(until(
        [&] {
            const auto& peers = model->discoveredPeers();
            return notice() == nullptr &&
                   std::any_of(peers.begin(), peers.end(), [&](const DiscoveredPeer& p) {
                       return p.machineIDHash == peerHash && p.name == "Loft";
                   });
        },
        30000ms));
    EXPECT_EQ(model->discoveryUnavailable(), std::nullopt);
    // Other copies on this computer may be found too, through the machine's own daemon.
    const QRegularExpression nearby(QStringLiteral("^[1-9][0-9]* nearby$"));
    ASSERT_TRUE(until([&] { return harness.visibleTexts().indexOf(nearby) >= 0; }, 20000ms))
        << harness.visibleTexts().join("|").toStdString();

    // The daemon goes away: the Mac is no longer listed and the notice is back.
    daemon->stop();
    ASSERT_TRUE(until([&] { return notice() != nullptr && model->discoveredPeers().empty(); }, 30000ms));

    peer->cancel();
    model.reset();
    pump();
    live->shutDown();
}

}  // namespace
}  // namespace ferrovel
