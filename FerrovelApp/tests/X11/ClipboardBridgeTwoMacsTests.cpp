// Two Macs' clipboard bridges over their real managers on pinned TLS 1.3 loopback, each on an
// in-memory pasteboard, and once more each on the Qt pasteboard of an X display of its own, read and
// written there by other programs: the test program that links the managers' harness without unity
// batches.
#include <gtest/gtest.h>

#include <string>

#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/tests/ClipboardBridgePair.h"
#include "FerrovelApp/tests/X11/ClipboardTools.h"
#include "FerrovelApp/tests/X11/RemotePasteboard.h"
#include "FerrovelApp/tests/X11/XcbSelectionOwner.h"
#include "testsupport/XvfbDisplay.h"

namespace ferrovel {
namespace {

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

class ClipboardBridgeEndToEnd : public ::testing::Test, protected cliptest::ClipboardBridgePair {};

// What is copied on one is pasted on the other and not sent back.
TEST_F(ClipboardBridgeEndToEnd, TextAndRichCopiesReachThePeerAndStayThere) {
    ASSERT_TRUE(linkUp());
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
}

// Letters that do not compress below one frame, in an RTF of about 16 KiB.
std::string bigRtf() {
    std::string rtf = "{\\rtf1 ";
    uint32_t state = 2463534242u;
    while (rtf.size() < 16 * 1024) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        rtf += static_cast<char>('a' + state % 26);
    }
    return rtf + "}";
}

// A bundle too big for one frame travels as an offer and its parts, never inline.
TEST_F(ClipboardBridgeEndToEnd, ABundleOverOneFrameGoesAsAnOfferAndItsParts) {
    ASSERT_TRUE(linkUp());
    auto& a = sides[0];
    auto& b = sides[1];
    a.pb->copyFromElsewhere(richItem("big", bigRtf()));
    a.bridge->pollTick();
    ASSERT_TRUE(pumpUntil([&] { return *b.bundleOffers == 1 && *b.bulkFiles >= 1; }))
        << "offers " << *b.bundleOffers << ", parts " << *b.bulkFiles;
    EXPECT_EQ(*b.inlineBundles + *b.texts, 0);
}

// Its parts assembled, the bundle is written once, whole.
TEST_F(ClipboardBridgeEndToEnd, AnAssembledBundleIsWrittenOnceWhole) {
    ASSERT_TRUE(linkUp());
    auto& a = sides[0];
    auto& b = sides[1];
    const std::string rtf = bigRtf();
    // Each time B's pasteboard comes to hold the whole bundle is one write of it.
    int wholeWrites = 0;
    bool held = false;
    b.pb->setChangeHandler([&] {
        const bool holds = b.pb->string(T::rtf) == rtf;
        wholeWrites += holds && !held;
        held = holds;
    });
    a.pb->copyFromElsewhere(richItem("big", rtf));
    a.bridge->pollTick();
    ASSERT_TRUE(pumpUntil([&] { return held; }));
    EXPECT_EQ(b.pb->string(T::plainText), "big");
    // A later copy shows what came before it: the bundle was not written again, nothing went back.
    b.bridge->pollTick();
    a.pb->copyFromElsewhere(textItem("after"));
    a.bridge->pollTick();
    ASSERT_TRUE(pumpUntil([&] { return b.pb->string(T::plainText) == "after"; }));
    EXPECT_EQ(wholeWrites, 1);
    EXPECT_EQ(*a.texts + *a.inlineBundles + *a.bundleOffers, 0);
    b.pb->setChangeHandler(nullptr);
}

// In one-way mode the client keeps its copies: nothing it copies reaches the host.
TEST_F(ClipboardBridgeEndToEnd, AOneWayClientSendsNothing) {
    ASSERT_TRUE(linkUp());
    auto& client = sideWithRole(DeviceRole::client);
    auto& host = other(client);
    client.defaults->set(SettingsKey::clipboardDirection, std::string(rawValue(ClipboardDirection::oneWay)));
    client.pb->copyFromElsewhere(textItem("kept"));
    client.bridge->pollTick();
    client.pb->copyFromElsewhere(richItem("kept rich", "{\\rtf1 kept}"));
    client.bridge->pollTick();

    // Both ways again: the next copy arrives, and anything sent before it would have come first.
    client.defaults->set(SettingsKey::clipboardDirection, std::string(rawValue(ClipboardDirection::twoWay)));
    client.pb->copyFromElsewhere(textItem("sent"));
    client.bridge->pollTick();
    ASSERT_TRUE(pumpUntil([&] { return host.pb->string(T::plainText) == "sent"; }));
    EXPECT_EQ(*host.texts + *host.inlineBundles + *host.bundleOffers, 1)
        << "only the last copy reached the host";
}

// Each Mac's bridge on the Qt pasteboard of its own X display, served from a child process (one
// process holds one Qt clipboard); xclip, xsel and a rich-text owner copy and paste there.
class ClipboardBridgeTwoDisplays : public ::testing::Test {
protected:
    // Each step crosses child processes and X servers: a loaded machine gets time.
    static constexpr std::chrono::milliseconds bound{15'000};

    void SetUp() override {
        if (!testsupport::XvfbDisplay::available() || ::access("/usr/bin/xclip", X_OK) != 0 ||
            ::access("/usr/bin/xsel", X_OK) != 0)
            GTEST_SKIP() << "needs Xvfb, xclip and xsel";
        if (auto started = testsupport::XvfbDisplay::startPair("1280x800x24", "1280x800x24"))
            displays.emplace(std::move(*started));
        ASSERT_TRUE(displays);
        pasteboardA = x11test::RemotePasteboard::start(FERROVEL_PASTEBOARD_HOST, displays->a.name());
        pasteboardB = x11test::RemotePasteboard::start(FERROVEL_PASTEBOARD_HOST, displays->b.name());
        ASSERT_TRUE(pasteboardA && pasteboardB);
        pair.emplace(std::vector<std::shared_ptr<platform::SystemPasteboard>>{pasteboardA, pasteboardB});
        ASSERT_TRUE(pair->linkUp());
    }
    void TearDown() override {
        pair.reset();
        pasteboardA.reset();
        pasteboardB.reset();
    }

    // What a tool prints on a display.
    static platform::ProcessResult paste(const testsupport::XvfbDisplay& display,
                                         std::vector<std::string> argv) {
        platform::ProcessOptions options;
        options.timeout = std::chrono::seconds(10);
        options.environment["DISPLAY"] = display.name();
        return platform::LiveProcessRunner().run(std::move(argv), options);
    }
    // Everything a side was sent: texts, inline bundles and bundle offers.
    static int received(const cliptest::ClipboardBridgePair::Side& side) {
        return *side.texts + *side.inlineBundles + *side.bundleOffers;
    }

    std::optional<testsupport::XvfbDisplay::Pair> displays;
    std::shared_ptr<x11test::RemotePasteboard> pasteboardA;
    std::shared_ptr<x11test::RemotePasteboard> pasteboardB;
    std::optional<cliptest::ClipboardBridgePair> pair;
};

TEST_F(ClipboardBridgeTwoDisplays, TextCopiedWithXclipOnAIsPastedOnBAndNotSentBack) {
    auto& a = pair->sides[0];
    auto& b = pair->sides[1];
    const std::string text = "copied on A \xe2\x9c\x93";
    auto copy =
        x11test::copyWith(displays->a.name(), {"xclip", "-selection", "clipboard", "-i", "-quiet"}, text);
    // The copy is on A's clipboard once A's pasteboard reads it.
    ASSERT_TRUE(pair->pumpUntil([&] { return a.pasteboard->string(T::plainText) == text; }, bound))
        << pasteboardA->tail();
    // A ticks as its poll loop would until the copy is out: a tick that meets the clipboard between two
    // of its changes leaves it to the next, and a tick that sees nothing new sends nothing.
    ASSERT_TRUE(pair->pumpUntil(
        [&] {
            a.bridge->pollTick();
            return b.pasteboard->string(T::plainText) == text;
        },
        bound))
        << pasteboardB->tail();
    for (const auto& argv : std::vector<std::vector<std::string>>{{"xclip", "-selection", "clipboard", "-o"},
                                                                  {"xsel", "-b", "-o"}}) {
        SCOPED_TRACE(argv.front());
        const auto pasted = paste(displays->b, argv);
        EXPECT_TRUE(pasted.succeeded()) << pasted.standardError;
        EXPECT_EQ(pasted.standardOutput, text);
    }

    // B looks at its clipboard and sends nothing back; a later copy on B shows nothing came before it.
    b.bridge->pollTick();
    auto later = x11test::copyWith(displays->b.name(), {"xsel", "-b", "-i", "-n"}, "copied on B");
    ASSERT_TRUE(pair->pumpUntil([&] { return b.pasteboard->string(T::plainText) == "copied on B"; }, bound));
    ASSERT_TRUE(pair->pumpUntil(
        [&] {
            b.bridge->pollTick();
            return a.pasteboard->string(T::plainText) == "copied on B";
        },
        bound));
    EXPECT_EQ(received(a), 1) << "A was sent its own text back";
    const auto pasted = paste(displays->a, {"xclip", "-selection", "clipboard", "-o"});
    EXPECT_EQ(pasted.standardOutput, "copied on B");
}

TEST_F(ClipboardBridgeTwoDisplays, RichTextCopiedOnAIsPastedOnBWithTheSameBytes) {
    auto& a = pair->sides[0];
    auto& b = pair->sides[1];
    const std::string plain = "rich \xe2\x9c\x93";
    const std::string rtf = "{\\rtf1\\ansi {\\b rich} \\u10003?}";
    const std::string html = "<meta charset=\"utf-8\"><b>rich</b> \xe2\x9c\x93";
    x11test::XcbSelectionOwner owner(displays->a.name(),
                                     {{"UTF8_STRING", plain}, {"text/rtf", rtf}, {"text/html", html}});
    ASSERT_TRUE(owner.owning());
    ASSERT_TRUE(pair->pumpUntil([&] { return a.pasteboard->string(T::html) == html; }, bound))
        << pasteboardA->tail();
    ASSERT_TRUE(pair->pumpUntil(
        [&] {
            a.bridge->pollTick();
            return b.pasteboard->string(T::html) == html;
        },
        bound))
        << pasteboardB->tail();
    struct Case {
        std::vector<std::string> argv;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"xclip", "-selection", "clipboard", "-o", "-t", "text/html"}, html},
        {{"xclip", "-selection", "clipboard", "-o", "-t", "text/rtf"}, rtf},
        {{"xclip", "-selection", "clipboard", "-o"}, plain},
        {{"xsel", "-b", "-o"}, plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.back());
        const auto pasted = paste(displays->b, c.argv);
        EXPECT_TRUE(pasted.succeeded()) << pasted.standardError;
        EXPECT_EQ(pasted.standardOutput, c.expected);
    }
    EXPECT_EQ(*b.bundleOffers + *b.inlineBundles, 1);
}

}  // namespace
}  // namespace ferrovel
