// Two app models over loopback TLS: the seam toward B is stored on A while B is linked; once B has
// gone, a push at that seam on A sends one wake burst (through a recording transport) to the
// endpoints A stored for B, and when B is back input-ready the crossing is armed where the pointer
// waits, so a single push crosses.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FerrovelApp/Model/OfflineWakeWiring.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Model/WakeWiring.h"
#include "FerrovelApp/PointerSharing/EdgeCrossingDriver.h"
#include "FerrovelApp/PointerSharing/RemoteControlSink.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/tests/TwoModelsOverLoopback.h"
#include "FerrovelNet/Power/WakeEndpointStore.h"
#include "FerrovelNet/Power/WakePacketSender.h"
#include "FerrovelNet/tests/RecordingWakeTransport.h"

using namespace ferrovel;
using platform::InputEvent;
using platform::InputEventField;
using platform::InputEventType;

namespace {

const WireWakeEndpoint studioEthernet(Bytes{0x02, 0x00, 0x5e, 0x10, 0x00, 0x0b}, WakeInterfaceKind::ethernet);
constexpr uint32_t onlyInterface = 3;
constexpr uint32_t subnetBroadcast = 0xC00002FF;

// Where a push across the seam starts (just inside A's display, mid-span) and which way it goes.
struct SeamPush {
    Point at;
    double dx = 0;
    double dy = 0;
};
SeamPush pushAcross(const OfflineWakeSeam& seam, const Rect& display) {
    const double mid = (seam.crossAxisMin + seam.crossAxisMax) / 2;
    switch (seam.edge) {
        case OfflineWakeEdge::right:
            return {{display.maxX() - 1, mid}, 3, 0};
        case OfflineWakeEdge::left:
            return {{display.minX(), mid}, -3, 0};
        case OfflineWakeEdge::bottom:
            return {{mid, display.maxY() - 1}, 0, 3};
        case OfflineWakeEdge::top:
            break;
    }
    return {{mid, display.minY()}, 0, -3};
}

struct OfflineWakeOverLoopback : modeltest::TwoModelsOverLoopback {
    std::shared_ptr<RecordingWakeTransport> transport = std::make_shared<RecordingWakeTransport>();

    OfflineWakeOverLoopback() {
        giveOneScreen(testA, "UUID-A");
        giveOneScreen(testB, "UUID-B");
        // Only the seam wakes B: the policy's own attempts stay off.
        testA.defaults->set(SettingsKey::wakeOnLANEnabled, true);
        testA.defaults->set(SettingsKey::autoWakeEnabled, false);
        configureOptions = [this](PairingViewModel::Options& options, const std::string& id) {
            if (id != "m-a")
                return;
            const std::shared_ptr<platform::DispatchQueue> bursts = live->makeQueue("test.wake.burst");
            options.wakePacketSender = std::make_shared<WakePacketSender>(
                transport, [] { return std::vector<WakeIPv4Route>{{onlyInterface, subnetBroadcast}}; },
                [bursts](uint64_t delayMs, std::function<void()> block) {
                    bursts->asyncAfter(delayMs * 1'000'000ull, std::move(block));
                });
        };
    }
    PinnedPeer studioPin() const {
        for (const PinnedPeer& pin : a->pairedPeers())
            if (pin.machineID == "m-b")
                return pin;
        return {};
    }
    std::vector<OfflineWakeSeam> storedSeams() const {
        return a->offlineWake()->seamStore()->seams("m-b", studioPin().fingerprint.bytes, {DisplayID(1)});
    }
};

TEST_F(OfflineWakeOverLoopback, APushAtTheStoredSeamWakesTheMacThatLeftAndItsReturnArmsTheCrossing) {
    makeModels();
    ASSERT_TRUE(linked());
    // The seam is stored while B is reachable, from the plane both agree on.
    ASSERT_TRUE(pumpUntil([&] {
        a->refreshOfflineWakeSeams();
        return !storedSeams().empty();
    }));

    // B goes. A keeps its seam and the endpoints B published last (set here to one known address).
    b.reset();
    ASSERT_TRUE(pumpUntil([&] {
        const auto entry = a->peerStatuses().find("m-b");
        return entry == a->peerStatuses().end() || entry->second < PeerStatus::connected;
    })) << "A saw B go";
    a->wakeEndpointStore()->replace(studioPin(), {studioEthernet});
    ASSERT_TRUE(pumpUntil([&] {
        a->refreshOfflineWakeSeams();
        return !a->offlineWake()->barriers().empty();
    })) << "B's stored seam pushes back and is a candidate for a wake";
    const std::vector<OfflineWakeSeam> seams = storedSeams();
    ASSERT_FALSE(seams.empty());
    const SeamPush push = pushAcross(seams.front(), Rect(0, 0, 1000, 800));

    // A push held at the seam for the dwell: one burst, three rounds to the interface's two
    // broadcasts on ports 9 and 7, each the magic packet of B's stored address.
    const size_t burstDatagrams = 3 * 2 * 2;
    ASSERT_TRUE(pumpUntil([&] {
        a->offlineWake()->preflight()->pointerMoved(push.at, push.dx, push.dy);
        return transport->sent().size() >= burstDatagrams;
    }));
    EXPECT_TRUE(a->wake()->coordinator()->isWaking("m-b"));
    // Pushing on joins the wake in progress.
    a->offlineWake()->preflight()->pointerMoved(push.at, push.dx, push.dy);
    pump();

    // B comes back (its keychain keeps its identity and pins) and links: the crossing waits, armed,
    // where the pointer is, so one push crosses without a dwell.
    b = make(testB, testA.network, "m-b", "Studio");
    b->refreshPairedPeers();
    ASSERT_TRUE(linked());
    ASSERT_TRUE(pumpUntil([&] {
        const auto driver = a->edgeDriver();
        return driver && driver->withState([&](EdgeCrossingDriver::State& s) {
            return s.lastLocalAbsolute && *s.lastLocalAbsolute == push.at;
        });
    })) << "the crossing was armed at the pointer; waking=" << a->wake()->coordinator()->isWaking("m-b")
        << " live=" << a->offlineWake()->liveCandidates("m-b").size() << " driver=" << (a->edgeDriver() != nullptr)
        << " engine=" << (a->edgeDriver() && a->edgeDriver()->withState([](EdgeCrossingDriver::State& s) {
               return s.engine.has_value() && s.composed;
           }))
        << " last=" << (a->edgeDriver() ? a->edgeDriver()->withState([](EdgeCrossingDriver::State& s) {
               return s.lastLocalAbsolute ? std::to_string(s.lastLocalAbsolute->x) + "," +
                                                std::to_string(s.lastLocalAbsolute->y)
                                          : std::string("none");
           }) : std::string("-"))
        << " state=" << static_cast<int>(a->wake()->coordinator()->state("m-b")) << " push=" << push.at.x << "," << push.at.y;
    const std::vector<SentWakeDatagram> sent = transport->sent();
    ASSERT_EQ(sent.size(), burstDatagrams) << "one burst, joined by the later pushes";
    for (const SentWakeDatagram& datagram : sent) {
        EXPECT_EQ(datagram.bytes, WakePacketSender::magicPacket(studioEthernet));
        EXPECT_EQ(datagram.interfaceIndex, onlyInterface);
    }

    InputEvent one(InputEventType::mouseMoved);
    one.setLocation({push.at.x, push.at.y});
    one.setIntegerField(InputEventField::mouseDeltaX, static_cast<int64_t>(push.dx));
    one.setIntegerField(InputEventField::mouseDeltaY, static_cast<int64_t>(push.dy));
    testA.events->injectHardwareEvent(one);
    EXPECT_TRUE(pumpUntil([&] { return b->beingDrivenByMachineID() == "m-a"; }))
        << "a single push crossed: the dwell was already served";
}

}  // namespace
