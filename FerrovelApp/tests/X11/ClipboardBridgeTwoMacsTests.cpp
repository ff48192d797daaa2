// Two Macs' clipboard bridges over their real managers on pinned TLS 1.3 loopback, each on an
// in-memory pasteboard: the test program that links the managers' harness without unity batches.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>

#include "FerrovelApp/Clipboard/ClipboardBridge.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/tests/RecordingClipboardManager.h"
#include "FerrovelNet/tests/ManagerHarness.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
namespace T = platform::PasteboardType;

platform::PasteboardItem textItem(const std::string& text) {
    return {{{T::plainText, platform::PasteboardBytes(text.begin(), text.end())}}, {}, nullptr};
}

platform::PasteboardItem richItem(const std::string& plain, const std::string& rtf) {
    return {{{T::plainText, platform::PasteboardBytes(plain.begin(), plain.end())},
             {T::rtf, platform::PasteboardBytes(rtf.begin(), rtf.end())}},
            {},
            nullptr};
}

// Two Macs, each with its bridge on an in-memory pasteboard over its real manager, linked over pinned
// TLS 1.3 on loopback: what is copied on one is pasted on the other and not sent back.
TEST(ClipboardBridgeEndToEnd, TextAndRichCopiesReachThePeerAndStayThere) {
    managertest::ManagerHarness h(true);
    struct Side {
        std::shared_ptr<platform::InMemoryPasteboard> pb = std::make_shared<platform::InMemoryPasteboard>();
        std::shared_ptr<ClipboardBridgeManager> manager;
        std::shared_ptr<ClipboardBridge> bridge;
        testsupport::TemporaryFolder tmp;
    };
    std::deque<Side> sides(2);
    for (size_t i = 0; i < 2; ++i) {
        auto& side = sides[i];
        side.manager = makeClipboardBridgeManager(h.macs[i].manager);
        auto defaults = std::make_shared<platform::InMemoryDefaultsStore>();
        SettingsDefaults::registerInto(*defaults);
        ClipboardBridgeServices services;
        services.queues = h.live;
        services.defaults = defaults;
        services.files = std::make_shared<platform::PosixFileCalls>();
        services.pullTimeoutScheduler = std::make_shared<SystemPullTimeoutScheduler>(*h.live);
        services.secureInputActive = [] { return false; };
        services.bundleStagingFolder = side.tmp.path();
        services.openURL = [](const std::string&) { return false; };
        services.revealURLs = [](const std::vector<fs::path>&) {};
        side.bridge = ClipboardBridge::make(
            side.manager, side.pb, nullptr, nullptr, std::make_shared<TransferProgressModel>(h.live->clock()),
            std::make_shared<cliptest::RecordingPollScheduler>(h.live->mainQueue()), std::move(services));
        side.bridge->install();
    }
    ASSERT_TRUE(h.linkUp(h.a(), h.b()));
    auto pumpUntil = [&](const std::function<bool()>& condition) {
        return testsupport::waitFor([&] {
            h.live->drainMainQueue();
            return condition();
        });
    };
    auto& a = sides[0];
    auto& b = sides[1];

    a.pb->copyFromElsewhere(textItem("from A \xe2\x9c\x93"));
    a.bridge->pollTick();
    ASSERT_TRUE(pumpUntil([&] { return b.pb->string(T::plainText) == "from A \xe2\x9c\x93"; }));
    b.bridge->pollTick();

    a.pb->copyFromElsewhere(richItem("rich", "{\\rtf1 rich}"));
    a.bridge->pollTick();
    const int64_t bBefore = b.pb->changeCount();
    ASSERT_TRUE(pumpUntil([&] { return b.pb->string(T::rtf) == "{\\rtf1 rich}"; }));
    EXPECT_EQ(b.pb->string(T::plainText), "rich");
    const int64_t oneWrite = b.pb->changeCount() - bBefore;
    const int64_t aCount = a.pb->changeCount();
    b.bridge->pollTick();
    // A round trip of a later text shows that nothing B wrote came back before it.
    b.pb->copyFromElsewhere(textItem("from B"));
    b.bridge->pollTick();
    ASSERT_TRUE(pumpUntil([&] { return a.pb->string(T::plainText) == "from B"; }));
    EXPECT_EQ(a.pb->changeCount(), aCount + oneWrite) << "A's pasteboard was written more than once";
    for (auto& side : sides)
        side.bridge.reset();
    h.live->drainMainQueue();
}

}  // namespace
}  // namespace ferrovel
