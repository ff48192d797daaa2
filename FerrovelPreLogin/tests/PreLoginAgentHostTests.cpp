// The login-window agent's host: the screen identities it announces, the tap of this machine's own
// input, the dial rule on a manual clock, its hooks and its hand-off, over a test environment (manual
// queues and clock, loopback network with the in-process directory, the simulated event system).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelPreLogin/Agent/LoginWindowHostInputTap.h"
#include "FerrovelPreLogin/Agent/LoginWindowScreens.h"
#include "FerrovelPreLogin/Agent/PreLoginAgentHost.h"
#include "FerrovelSecurityTransport/TXTRecord/DiscoveryTXT.h"
#include "LoginWindowOutputRecorder.h"
#include "PreLoginTestSupport.h"
#include "platform/Environment/Environment.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace {

using namespace preloginTest;
constexpr uint64_t kSecondNanos = 1'000'000'000;
using platform::InputEvent;
using platform::InputEventType;

// The agent's log in a scratch folder, read back without the time and role.
struct ScratchLog {
    testsupport::TemporaryFolder folder{"ferrovel-agent-host"};
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(5 * kSecondNanos);
    std::shared_ptr<PreLoginLogger> logger = std::make_shared<PreLoginLogger>(
        PreLoginLogger::Role::agent, folder.path(), PreLoginLogger::standardMaxBytes, true, clock);

    // "category:message" of every line so far.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        std::istringstream in(readText(logger->currentFile()));
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string time, role, category, rest;
            fields >> time >> role >> category;
            std::getline(fields, rest);
            out.push_back(category + ":" + rest.substr(rest.find_first_not_of(' ')));
        }
        return out;
    }
    size_t count(const std::string& message) const {
        size_t n = 0;
        for (const auto& line : messages())
            n += line == message;
        return n;
    }
};

TEST(LoginWindowScreens, TheFallbackIsBuiltinOrTheHardwareNumbersOrTheAmbiguousOne) {
    struct Case {
        const char* what;
        uint32_t vendor, model, serial;
        bool builtIn;
        const char* fallback;
    };
    const Case cases[] = {
        {"built-in, whatever its numbers", 1552, 41001, 7, true, "builtin"},
        {"external with a zero serial", 1552, 41001, 0, false, "1552:41001:0"},
        {"only a serial", 0, 0, 9, false, "0:0:9"},
        {"all zero", 0, 0, 0, false, "0:0:0"},
        {"the largest numbers", 4294967295u, 4294967295u, 4294967295u, false,
         "4294967295:4294967295:4294967295"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LoginWindowScreens::identity(3, "U", c.vendor, c.model, c.serial, c.builtIn),
                  (WireScreenIdentity{3, "U", c.fallback}));
    }
    EXPECT_EQ(LoginWindowScreens::describe({}), "");
    EXPECT_EQ(LoginWindowScreens::describe({{1, "ABCD", "builtin"}, {42, "", "0:0:0"}}),
              "1:uuid/builtin 42:no-uuid/0:0:0");
}

TEST(LoginWindowScreens, CurrentListsTheActiveDisplaysInTheSystemsOrder) {
    const auto events = platform::SimulatedEventSystem::make();
    platform::EventSystem::DisplayInfo panel;
    panel.id = 7;
    panel.width = 1440;
    panel.height = 900;
    panel.hardware = {"5A1C-UUID", 1552, 41001, 3, true};
    platform::EventSystem::DisplayInfo external;
    external.id = 2;
    external.x = 1440;
    external.width = 1920;
    external.height = 1080;
    external.hardware = {"", 4268, 16582, 0, false};
    platform::EventSystem::DisplayInfo sleeping = external;
    sleeping.id = 9;
    sleeping.active = false;
    events->setDisplays({panel, external, sleeping});
    EXPECT_EQ(LoginWindowScreens::current(*events),
              (std::vector<WireScreenIdentity>{{7, "5A1C-UUID", "builtin"}, {2, "", "4268:16582:0"}}));
    events->setDisplays({});
    EXPECT_TRUE(LoginWindowScreens::current(*events).empty());
}

struct TapFixture {
    ScratchLog log;
    std::shared_ptr<platform::SimulatedEventSystem> events = platform::SimulatedEventSystem::make();
    std::mutex mutex;
    std::vector<InputEventType> seen;
    LoginWindowHostInputTap tap{events, log.logger, [this](const InputEvent& event) {
                                    std::lock_guard guard(mutex);
                                    seen.push_back(event.type());
                                }};
    std::vector<InputEventType> handled() {
        std::lock_guard guard(mutex);
        return seen;
    }
};

TEST(LoginWindowHostInputTap, PressesMovesAndScrollsReachTheHandlerButReleasesDoNot) {
    TapFixture f;
    f.tap.start();
    ASSERT_TRUE(f.tap.portForTest());
    EXPECT_EQ(f.log.count("host:input tap on hid: this Mac's own mouse and keys take control back"), 1u);
    const InputEventType played[] = {
        InputEventType::keyDown,      InputEventType::keyUp,          InputEventType::leftMouseDown,
        InputEventType::leftMouseUp,  InputEventType::rightMouseDown, InputEventType::rightMouseUp,
        InputEventType::otherMouseDown, InputEventType::otherMouseUp, InputEventType::mouseMoved,
        InputEventType::leftMouseDragged, InputEventType::scrollWheel, InputEventType::flagsChanged,
    };
    for (const auto type : played)
        f.events->injectHardwareEvent(InputEvent(type));
    ASSERT_TRUE(f.events->waitUntilIdle(10 * kSecondNanos));
    const std::vector<InputEventType> pressed = {
        InputEventType::keyDown,      InputEventType::leftMouseDown,    InputEventType::rightMouseDown,
        InputEventType::otherMouseDown, InputEventType::mouseMoved,     InputEventType::leftMouseDragged,
        InputEventType::scrollWheel,  InputEventType::flagsChanged,
    };
    EXPECT_TRUE(testsupport::waitFor([&] { return f.handled().size() >= pressed.size(); }));
    EXPECT_EQ(f.handled(), pressed);
    // Every event goes on to the login window unchanged.
    EXPECT_EQ(f.events->delivered().size(), std::size(played));

    // Stopping twice: the second finds nothing to do; the stopped tap sees nothing more.
    f.tap.stop();
    f.tap.stop();
    EXPECT_FALSE(f.tap.portForTest());
    f.events->injectHardwareEvent(InputEvent(InputEventType::keyDown));
    ASSERT_TRUE(f.events->waitUntilIdle(10 * kSecondNanos));
    EXPECT_EQ(f.handled().size(), pressed.size());
}

TEST(LoginWindowHostInputTap, ADisabledTapIsReEnabledWithOneLineEachTime) {
    TapFixture f;
    f.tap.start();
    const auto port = f.tap.portForTest();
    ASSERT_TRUE(port);
    f.events->timeOutTap(port);
    EXPECT_TRUE(testsupport::waitFor([&] { return port->isEnabled(); }));
    f.events->disableTapByUserInput(port);
    EXPECT_TRUE(testsupport::waitFor([&] { return port->isEnabled(); }));
    EXPECT_TRUE(testsupport::waitFor([&] {
        return f.log.count("host:input tap disabled (timeout) → re-enabled") == 1 &&
               f.log.count("host:input tap disabled (user input) → re-enabled") == 1;
    }));
    f.events->injectHardwareEvent(InputEvent(InputEventType::keyDown));
    EXPECT_TRUE(testsupport::waitFor([&] { return f.handled().size() == 1; }));
}

TEST(LoginWindowHostInputTap, ARefusedTapSaysSoAndAStopBeforeStartLeavesItUnstarted) {
    {
        TapFixture f;
        f.events->setListenEventAccess(false);
        f.tap.start();
        EXPECT_FALSE(f.tap.portForTest());
        EXPECT_EQ(f.log.count("host:no input tap (the login window refuses it): this Mac's own mouse is "
                              "noticed by the cursor watch"),
                  1u);
        f.tap.stop();
    }
    TapFixture f;
    f.tap.stop();
    f.tap.start();
    EXPECT_FALSE(f.tap.portForTest());
    EXPECT_TRUE(f.log.messages().empty());
}

// ---- the host ----

PreLoginEnrollment::Peer enrolledPeer(const std::string& id, const std::string& name) {
    return {id, name, Bytes(32, static_cast<uint8_t>(id.back()))};
}

DiscoveredPeer browsed(const std::string& machineID, uint16_t port) {
    return {DiscoveryTXT::serviceInstanceName(machineID), machineID,
            platform::NetworkEndpoint::hostPort("127.0.0.1", port), std::nullopt};
}

struct HostFixture {
    ScratchLog log;
    platform::TestEnvironment env = platform::makeTestEnvironment(true);
    std::shared_ptr<RecordingLoginWindowOutput> output = std::make_shared<RecordingLoginWindowOutput>();
    std::shared_ptr<LoginWindowSink> sink = std::make_shared<LoginWindowSink>(output, log.logger, env.clock);
    PreLoginEnrollment enrollment{
        "mac-m",
        "Studio",
        "dev.torvek.ferrovel.login-window",
        {enrolledPeer("mac-a", "Early"), enrolledPeer("mac-m", "Studio itself"),
         enrolledPeer("mac-p", "Paired"), enrolledPeer("mac-q", "Quiet"), enrolledPeer("mac-r", "Remote"),
         enrolledPeer("mac-s", "Steady"), enrolledPeer("mac-t", "Typing")},
        false,
        0};
    std::shared_ptr<PreLoginAgentHost> host;

    void start(std::optional<PreLoginKeyVault::Stored> key = std::nullopt) {
        host = PreLoginAgentHost::make(enrollment, key ? *key : PreLoginKeyVault::create(*env.clock), sink,
                                       log.logger, true, {env.queues, env.clock, env.network, env.events});
        host->start();
    }
    ~HostFixture() {
        if (host)
            host->stop();
    }
};

TEST(PreLoginAgentHost, TheDialRuleOnAManualClock) {
    HostFixture f;
    f.start();
    // Browse results for every enrolled Mac, this one included, and one Mac not enrolled.
    std::vector<DiscoveredPeer> all;
    uint16_t port = 40000;
    for (const char* id : {"mac-a", "mac-m", "mac-p", "mac-q", "mac-r", "mac-s", "mac-t", "mac-z"})
        all.push_back(browsed(id, port++));
    f.host->noteStatus("mac-a", PeerStatus::paired);
    f.host->noteStatus("mac-p", PeerStatus::paired);
    f.host->noteStatus("mac-q", PeerStatus::connected);
    f.host->noteStatus("mac-r", PeerStatus::remote);
    f.host->noteStatus("mac-s", PeerStatus::inputReady);
    // mac-t has no status: it is dialed, as is the paired mac-p; mac-a sorts before this Mac.
    const auto ids = [](const std::vector<PreLoginAgentHost::DialChoice>& choices) {
        std::vector<std::string> out;
        for (const auto& choice : choices)
            out.push_back(choice.machineID + "@" + std::to_string(choice.result.endpoint.port));
        return out;
    };
    EXPECT_EQ(ids(f.host->peersToDial(all)), (std::vector<std::string>{"mac-p@40002", "mac-t@40006"}));

    struct Step {
        const char* what;
        uint64_t advance;
        std::vector<std::string> dialed;
    };
    const Step steps[] = {
        {"5 s later", 5 * kSecondNanos, {}},
        {"9.9 s after the dial", 4'900'000'000, {}},
        {"10 s after the dial", 100'000'000, {"mac-p@40002", "mac-t@40006"}},
        {"at once again", 0, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        f.env.clock->advance(step.advance);
        EXPECT_EQ(ids(f.host->peersToDial(all)), step.dialed);
    }
    // The first result of a machine-ID hash is the one dialed; a peer not browsed is not.
    f.env.clock->advance(10 * kSecondNanos);
    EXPECT_EQ(ids(f.host->peersToDial({browsed("mac-t", 1), browsed("mac-t", 2)})),
              (std::vector<std::string>{"mac-t@1"}));
    // A status of discovered (a session dialing by itself) holds the host back too.
    f.env.clock->advance(10 * kSecondNanos);
    f.host->noteStatus("mac-t", PeerStatus::discovered);
    EXPECT_EQ(ids(f.host->peersToDial(all)), (std::vector<std::string>{"mac-p@40002"}));
    f.host->noteStatusCleared("mac-t");
    f.env.clock->advance(10 * kSecondNanos);
    EXPECT_EQ(ids(f.host->peersToDial(all)), (std::vector<std::string>{"mac-p@40002", "mac-t@40006"}));
}

TEST(PreLoginAgentHost, ADialConnectsThroughTheManagerAndItsStatusHoldsTheNextOneBack) {
    HostFixture f;
    f.start();
    const std::vector<DiscoveredPeer> list{browsed("mac-t", 40100)};
    EXPECT_EQ(f.host->dialBrowsedPeers(list), (std::vector<std::string>{"mac-t"}));
    EXPECT_EQ(f.log.count("net:dialing Typing at 127.0.0.1:40100"), 1u) << testing::PrintToString(f.log.messages());
    // The manager reports the new session's status; the host's record of it stops a redial.
    EXPECT_TRUE(testsupport::waitFor([&] { return f.host->statuses().count("mac-t") == 1; }));
    f.env.clock->advance(11 * kSecondNanos);
    EXPECT_TRUE(f.host->dialBrowsedPeers(list).empty());
    f.host->noteStatus("mac-t", PeerStatus::paired);
    EXPECT_EQ(f.host->dialBrowsedPeers(list), (std::vector<std::string>{"mac-t"}));
}

TEST(PreLoginAgentHost, StartLogsItsIdentityAndAKeyThatDoesNotRebuildStartsNothing) {
    {
        HostFixture f;
        const auto key = PreLoginKeyVault::create(*f.env.clock);
        f.start(key);
        const auto fp = key.fingerprint().bytes;
        char hex[9];
        std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", fp[0], fp[1], fp[2], fp[3]);
        const auto lines = f.log.messages();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), std::string("net:identity machineID=mac-m fp=") + hex +
                                     "… peers=[\"Early\", \"Studio itself\", \"Paired\", \"Quiet\", \"Remote\", "
                                     "\"Steady\", \"Typing\"]");
        EXPECT_EQ(f.log.count("net:advertising and browsing _ferrovel._tcp"), 1u);
        EXPECT_TRUE(f.host->discovery());
        EXPECT_EQ(f.host->manager()->withheldCapabilities(), PreLoginAgentHost::withheldCapabilities());
    }
    HostFixture f;
    auto broken = PreLoginKeyVault::create(*f.env.clock);
    broken.fileKey = Bytes(32, 0);
    EXPECT_ANY_THROW(f.start(broken));
    EXPECT_FALSE(f.host->manager());
    EXPECT_FALSE(f.host->discovery());
    // Nothing ran, so stopping has nothing to stop or say.
    f.host->stop();
    EXPECT_TRUE(f.log.messages().empty());
}

TEST(PreLoginAgentHost, HooksRefusePairingAndBulkAndLogStatusChangesOnce) {
    HostFixture f;
    f.start();
    auto& callbacks = f.host->manager()->callbacks();
    callbacks.onDisplaySAS.get()("inbound-1", 123456, "Stranger", "mac-x");
    callbacks.onDisplaySAS.get()("inbound-2", 654321, "", "");
    EXPECT_EQ(f.log.count("net:refused pairing from Stranger: not allowed at the login window"), 1u);
    EXPECT_EQ(f.log.count("net:refused pairing from inbound-2: not allowed at the login window"), 1u);
    EXPECT_FALSE(callbacks.shouldAcceptBulkProvider.get()(BulkOrigin::clipboard, 4096, true));
    EXPECT_EQ(f.log.count("net:refused bulk transfer bytes=4096"), 1u);

    callbacks.onStatusChange.get()("mac-s", PeerStatus::inputReady);
    callbacks.onStatusChange.get()("mac-s", PeerStatus::inputReady);
    callbacks.onStatusChange.get()("inbound-9", PeerStatus::pairing);
    callbacks.onPeerStatusCleared.get()("mac-s");
    EXPECT_EQ(f.log.count("net:status Steady=inputReady"), 1u);
    EXPECT_EQ(f.log.count("net:status inbound-9=pairing"), 1u);
    EXPECT_EQ(f.log.count("net:status Steady cleared"), 1u);
    EXPECT_EQ(f.host->statuses(), (std::map<std::string, PeerStatus>{{"inbound-9", PeerStatus::pairing}}));
}

TEST(PreLoginAgentHost, HandOffStopsTheSinkThenReleasesTheControllingPeersThenTellsEveryone) {
    HostFixture f;
    f.start();
    f.host->noteStatus("mac-s", PeerStatus::inputReady);
    f.host->noteStatus("mac-r", PeerStatus::remote);
    f.host->noteStatus("mac-p", PeerStatus::paired);
    f.sink->setBeingControlled("mac-s", Point{10, 10});
    f.host->handOff("alice logged in");
    f.host->handOff("again");
    EXPECT_FALSE(f.sink->controller());
    const auto lines = f.log.messages();
    std::vector<std::string> tail;
    for (const auto& line : lines)
        if (line.rfind("life:", 0) == 0)
            tail.push_back(line);
    ASSERT_EQ(tail.size(), 3u) << testing::PrintToString(lines);
    std::sort(tail.begin(), tail.begin() + 2);
    EXPECT_EQ(tail, (std::vector<std::string>{"life:handoff: released Remote", "life:handoff: released Steady",
                                              "life:handoff: told peers this session is ending"}));
    // The sink stopped before the first release line.
    size_t stopLine = lines.size(), firstRelease = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("alice logged in") != std::string::npos && stopLine == lines.size())
            stopLine = i;
        if (lines[i].rfind("life:handoff: released", 0) == 0 && firstRelease == lines.size())
            firstRelease = i;
    }
    EXPECT_LT(stopLine, firstRelease) << testing::PrintToString(lines);
    // Nothing is dialed once handed off.
    f.env.clock->advance(20 * kSecondNanos);
    EXPECT_TRUE(f.host->dialBrowsedPeers({browsed("mac-t", 40200)}).empty());
}

}  // namespace
}  // namespace ferrovel
