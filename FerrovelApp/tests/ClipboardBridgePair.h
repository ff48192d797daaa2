// Two Macs' clipboard bridges, each on an in-memory pasteboard (or one the caller gives) over its real
// manager from the managers' harness, on live queues whose main queue the caller drains; the managers pin
// each other and link over TLS 1.3 on loopback once the caller calls linkUp. Each side counts what its peer
// sent.
#pragma once
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FerrovelApp/Clipboard/ClipboardBridge.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/tests/RecordingClipboardManager.h"
#include "FerrovelNet/tests/ManagerHarness.h"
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
            ClipboardBridgeServices services;
            services.queues = h.live;
            services.defaults = side.defaults;
            services.files = std::make_shared<platform::PosixFileCalls>();
            services.pullTimeoutScheduler = std::make_shared<SystemPullTimeoutScheduler>(*h.live);
            services.secureInputActive = [] { return false; };
            // Bundle parts land where the manager puts every received clipboard file.
            services.bundleStagingFolder = h.macs[i].manager->bulkReceiveRoot();
            services.openURL = [](const std::string&) { return false; };
            services.revealURLs = [](const std::vector<std::filesystem::path>&) {};
            side.bridge = ClipboardBridge::make(side.manager, side.pasteboard, nullptr, nullptr,
                                                std::make_shared<TransferProgressModel>(h.live->clock()),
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
    }
    ClipboardBridgePair(const ClipboardBridgePair&) = delete;
    ClipboardBridgePair& operator=(const ClipboardBridgePair&) = delete;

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
