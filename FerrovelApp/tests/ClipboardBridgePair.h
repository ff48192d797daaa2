// Two Macs' clipboard bridges, each on an in-memory pasteboard (or one the caller gives) over its real
// manager from the managers' harness, on live queues whose main queue the caller drains; the managers pin
// each other and link over TLS 1.3 on loopback once the caller calls linkUp. Each side counts what its peer
// sent, keeps its transfer rows and has a receive folder of its own. Bulk connections can be made to run
// through relays a test pauses.
#pragma once
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FerrovelApp/Clipboard/ClipboardBridge.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/tests/RecordingClipboardManager.h"
#include "FerrovelNet/tests/ManagerHarness.h"
#include "testsupport/TcpRelay.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

namespace ferrovel::cliptest {

class ClipboardBridgePair {
public:
    struct Side {
        // The in-memory pasteboard; none where the caller gave one.
        std::shared_ptr<platform::InMemoryPasteboard> pb;
        // The one the bridge reads and writes.
        std::shared_ptr<platform::SystemPasteboard> pasteboard;
        std::shared_ptr<platform::InMemoryDefaultsStore> defaults =
            std::make_shared<platform::InMemoryDefaultsStore>();
        std::shared_ptr<ClipboardBridgeManager> manager;
        std::shared_ptr<ClipboardBridge> bridge;
        testsupport::TemporaryFolder tmp;
        // The transfer rows the bridge keeps (pulls on their way).
        std::shared_ptr<TransferProgressModel> rows;
        // The receive folder: where received files land and files that must be kept are moved to.
        std::filesystem::path receiveFolder() const { return tmp.path() / "Received"; }
        // What the peer sent on its way to the bridge: texts, inline rich bundles, and bundle offers.
        std::shared_ptr<std::atomic<int>> texts = std::make_shared<std::atomic<int>>(0);
        std::shared_ptr<std::atomic<int>> inlineBundles = std::make_shared<std::atomic<int>>(0);
        std::shared_ptr<std::atomic<int>> bundleOffers = std::make_shared<std::atomic<int>>(0);
        // The bulk files received from the peer.
        std::shared_ptr<std::atomic<int>> bulkFiles = std::make_shared<std::atomic<int>>(0);
    };

    // pasteboards: A's and B's; none: each gets an in-memory one.
    explicit ClipboardBridgePair(std::vector<std::shared_ptr<platform::SystemPasteboard>> pasteboards = {}) {
        for (size_t i = 0; i < 2; ++i) {
            auto& side = sides[i];
            if (i < pasteboards.size()) {
                side.pasteboard = pasteboards[i];
            } else {
                side.pb = std::make_shared<platform::InMemoryPasteboard>();
                side.pasteboard = side.pb;
            }
            side.manager = makeClipboardBridgeManager(h.macs[i].manager);
            SettingsDefaults::registerInto(*side.defaults);
            side.defaults->set(SettingsKey::transferDestinationPath, side.receiveFolder().string());
            ClipboardBridgeServices services;
            services.queues = h.live;
            services.defaults = side.defaults;
            services.files = std::make_shared<platform::PosixFileCalls>();
            services.pullTimeoutScheduler = std::make_shared<SystemPullTimeoutScheduler>(*h.live);
            // Pulled files land in a folder of the side's own (the bulk receiver takes only a private one).
            const auto pulls = side.tmp.path() / "pulls";
            std::filesystem::create_directories(pulls);
            std::filesystem::permissions(pulls, std::filesystem::perms::owner_all);
            services.pullStoreRoot = pulls;
            services.secureInputActive = [] { return false; };
            // Received files land in the side's own receive folder (a shared one would mix two
            // processes' files), bundle parts among them.
            std::filesystem::create_directories(side.receiveFolder());
            h.macs[i].manager->callbacks().receiveBulkRoot.set(
                [folder = side.receiveFolder()] { return folder; });
            services.openURL = [](const std::string&) { return false; };
            services.revealURLs = [](const std::vector<std::filesystem::path>&) {};
            side.rows = std::make_shared<TransferProgressModel>(h.live->clock());
            side.bridge = ClipboardBridge::make(side.manager, side.pasteboard, nullptr, nullptr, side.rows,
                                                std::make_shared<RecordingPollScheduler>(h.live->mainQueue()),
                                                std::move(services));
            side.bridge->install();
            countBundles(h.macs[i].manager->callbacks(), side);
        }
    }
    ~ClipboardBridgePair() {
        for (auto& side : sides)
            side.bridge.reset();
        h.live->drainMainQueue();
        // The sessions end before the relays their bulk connections run through.
        bool relayed = false;
        {
            std::lock_guard lock(relaysMutex_);
            relayed = !relays_.empty();
        }
        if (relayed)
            h.shutDown();
    }
    ClipboardBridgePair(const ClipboardBridgePair&) = delete;
    ClipboardBridgePair& operator=(const ClipboardBridgePair&) = delete;

    // Before linkUp: every connection after each side's control connection runs through a relay.
    void relayBulkConnections() {
        for (size_t mac = 0; mac < 2; ++mac)
            h.macs[mac].network->routeTcp([this, port = h.macs[1 - mac].port()](
                                              const platform::NetworkEndpoint&,
                                              size_t index) -> std::optional<platform::NetworkEndpoint> {
                if (index == 0)
                    return std::nullopt;  // the control connection goes direct
                auto relay = std::make_unique<testsupport::TcpRelay>(port);
                std::lock_guard lock(relaysMutex_);
                if (bulkPaused_)
                    relay->pause();
                auto endpoint = platform::NetworkEndpoint::hostPort("127.0.0.1", relay->port());
                relays_.push_back(std::move(relay));
                return endpoint;
            });
    }
    // Holds (or lets go) the bytes of every relayed connection, those made later too.
    void setBulkPaused(bool pause) {
        std::lock_guard lock(relaysMutex_);
        bulkPaused_ = pause;
        for (auto& relay : relays_)
            pause ? relay->pause() : relay->resume();
    }

    bool linkUp() { return h.linkUp(h.a(), h.b()); }
    // Drains the main queue until the condition holds or the bound passes.
    bool pumpUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds bound = testsupport::defaultWaitBound) {
        return testsupport::waitFor(
            [&] {
                h.live->drainMainQueue();
                return condition();
            },
            bound);
    }
    // The side whose role towards the other is `role`.
    Side& sideWithRole(DeviceRole role) {
        return h.a().manager->role(h.b().machineID) == role ? sides[0] : sides[1];
    }
    Side& other(const Side& side) { return &side == &sides[0] ? sides[1] : sides[0]; }

    managertest::ManagerHarness h{true};
    std::deque<Side> sides = std::deque<Side>(2);

private:
    std::mutex relaysMutex_;
    bool bulkPaused_ = false;                                     // guarded by relaysMutex_
    std::vector<std::unique_ptr<testsupport::TcpRelay>> relays_;  // guarded by relaysMutex_

    // Wraps the bridge's handler in the box with a counter.
    template <typename Box>
    static void count(Box& box, const std::shared_ptr<std::atomic<int>>& counter) {
        box.set([inner = box.get(), counter](const auto&... args) {
            ++*counter;
            if (inner)
                inner(args...);
        });
    }
    static void countBundles(ManagerCallbacks& callbacks, const Side& side) {
        count(callbacks.onClipboardUpdate, side.texts);
        count(callbacks.onClipboardBundle, side.inlineBundles);
        count(callbacks.onClipboardBundleV2, side.inlineBundles);
        count(callbacks.onClipboardBundleOffer, side.bundleOffers);
        count(callbacks.onClipboardBundleOfferV2, side.bundleOffers);
        count(callbacks.onBulkReceived, side.bulkFiles);
    }
};

}  // namespace ferrovel::cliptest
