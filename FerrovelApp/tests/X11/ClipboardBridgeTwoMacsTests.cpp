// Two Macs' clipboard bridges over their real managers on pinned TLS 1.3 loopback, each on an
// in-memory pasteboard, and once more each on the Qt pasteboard of an X display of its own, read and
// written there by other programs: the test program that links the managers' harness without unity
// batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "FerrovelApp/Clipboard/LazyFileItem.h"
#include "FerrovelApp/Clipboard/PasteboardAdapter.h"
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
    ASSERT_TRUE(pumpUntil([&] { return held; }))
        << "offers " << *b.bundleOffers << ", parts " << *b.bulkFiles << ", texts " << *b.texts;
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
// process holds one Qt clipboard); xclip, xsel and a rich-text owner copy and paste there. Bulk
// connections run through relays a test can pause.
class ClipboardBridgeTwoDisplays : public ::testing::Test {
protected:
    // Each step crosses child processes and X servers: a loaded machine gets time.
    static constexpr std::chrono::milliseconds bound{15'000};

    static bool toolsAvailable() {
        return testsupport::XvfbDisplay::available() && ::access("/usr/bin/xclip", X_OK) == 0 &&
               ::access("/usr/bin/xsel", X_OK) == 0;
    }
    // The two servers serve the whole suite: each test has pasteboards and Macs of its own, and what it
    // left on a clipboard goes with its programs. A start-up competes with every other program starting
    // on a loaded machine.
    static void SetUpTestSuite() {
        if (!toolsAvailable())
            return;
        if (auto started = testsupport::XvfbDisplay::startPair("1280x800x24", "1280x800x24", 2 * bound))
            servers_ = std::make_unique<testsupport::XvfbDisplay::Pair>(std::move(*started));
    }
    static void TearDownTestSuite() { servers_.reset(); }

    void SetUp() override {
        if (!toolsAvailable())
            GTEST_SKIP() << "needs Xvfb, xclip and xsel";
        displays = servers_.get();
        ASSERT_TRUE(displays) << "the X servers did not start";
        pasteboardA = x11test::RemotePasteboard::start(FERROVEL_PASTEBOARD_HOST, displays->a.name());
        pasteboardB = x11test::RemotePasteboard::start(FERROVEL_PASTEBOARD_HOST, displays->b.name());
        ASSERT_TRUE(pasteboardA && pasteboardB);
        pair.emplace(std::vector<std::shared_ptr<platform::SystemPasteboard>>{pasteboardA, pasteboardB});
        pair->relayBulkConnections();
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
    // The same while this thread drains the main queue, as a paste of pulled files needs.
    platform::ProcessResult pasteWhilePumping(const testsupport::XvfbDisplay& display,
                                              std::vector<std::string> argv) {
        platform::ProcessResult result;
        std::atomic<bool> done{false};
        std::thread tool([&] {
            result = paste(display, std::move(argv));
            done = true;
        });
        (void)pair->pumpUntil([&] { return done.load(); }, bound);
        tool.join();
        // What the paste queued just before it ended.
        pair->h.live->drainMainQueue();
        return result;
    }
    const testsupport::XvfbDisplay& displayOf(size_t side) const {
        return side == 0 ? displays->a : displays->b;
    }

    // Ticks A as its poll loop would until B's pasteboard holds `value` as `type`: a tick that meets the
    // clipboard between two of its changes leaves the copy to the next, and a tick that sees nothing new
    // sends nothing.
    bool tickAUntilBHolds(const std::string& type, const std::string& value) {
        auto& a = pair->sides[0];
        auto& b = pair->sides[1];
        return pair->pumpUntil(
            [&] {
                a.bridge->pollTick();
                return b.pasteboard->string(type) == value;
            },
            bound);
    }

    struct Source {
        std::filesystem::path path;
        std::string bytes;
    };
    // Writes the files (patterned bytes of the given sizes) beside the side's other files and copies
    // them on its display with xclip as a URI list, until the other side has installed the offer and
    // its display's clipboard lists the files. The copy is held until `copy` is dropped.
    std::vector<Source> copyFilesOn(size_t copier, const std::vector<std::pair<std::string, size_t>>& files,
                                    std::unique_ptr<x11test::ForeignCopy>& copy) {
        auto& from = pair->sides[copier];
        auto& to = pair->sides[1 - copier];
        const auto folder = from.tmp.path() / "copied";
        std::filesystem::create_directories(folder);
        std::vector<Source> sources;
        std::string list;
        for (const auto& [name, size] : files) {
            std::string bytes(size, '\0');
            for (size_t i = 0; i < size; ++i)
                bytes[i] = static_cast<char>((i * 131 + size) % 251);
            std::ofstream(folder / name, std::ios::binary) << bytes;
            sources.push_back({folder / name, std::move(bytes)});
            list += fileURLString(folder / name) + "\r\n";
        }
        const auto before = to.bridge->installedOfferID();
        copy = x11test::copyWith(displayOf(copier).name(),
                                 {"xclip", "-selection", "clipboard", "-i", "-quiet", "-t", "text/uri-list"},
                                 list);
        EXPECT_TRUE(pair->pumpUntil(
            [&] {
                from.bridge->pollTick();
                return to.bridge->installedOfferID() && to.bridge->installedOfferID() != before;
            },
            bound))
            << (copier == 0 ? pasteboardA : pasteboardB)->tail();
        EXPECT_TRUE(testsupport::waitFor(
            [&] {
                const auto targets =
                    paste(displayOf(1 - copier), {"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"});
                return targets.standardOutput.find("text/uri-list") != std::string::npos;
            },
            bound));
        return sources;
    }
    static std::string contents(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static bool rowListed(const cliptest::ClipboardBridgePair::Side& side, const std::string& id) {
        const auto& active = side.rows->active();
        return std::any_of(active.begin(), active.end(),
                           [&](const PullTransferRow& r) { return r.id == id; });
    }
    static std::vector<std::string> pathsIn(const std::string& uriList) {
        return PasteboardAdapter::filePathsInURIList(Bytes(uriList.begin(), uriList.end()))
            .value_or(std::vector<std::string>{});
    }

    // The types a display's clipboard offers, as xclip lists them, without the selection protocol's own.
    static std::vector<std::string> offeredTargets(const testsupport::XvfbDisplay& display) {
        const auto listed = paste(display, {"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"});
        static const std::vector<std::string> protocol = {"TARGETS", "MULTIPLE", "TIMESTAMP",
                                                          "DELETE",  "INCR",     "SAVE_TARGETS"};
        std::vector<std::string> targets;
        std::istringstream lines(listed.standardOutput);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && std::find(protocol.begin(), protocol.end(), line) == protocol.end())
                targets.push_back(line);
        std::sort(targets.begin(), targets.end());
        return targets;
    }

    // Everything a side was sent: texts, inline bundles and bundle offers.
    static int received(const cliptest::ClipboardBridgePair::Side& side) {
        return *side.texts + *side.inlineBundles + *side.bundleOffers;
    }

    static inline std::unique_ptr<testsupport::XvfbDisplay::Pair> servers_;
    testsupport::XvfbDisplay::Pair* displays = nullptr;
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
    ASSERT_TRUE(tickAUntilBHolds(T::plainText, text))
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

// A copy made with xclip on B just as A's copy reaches B: whichever came last holds B's clipboard,
// A's ends the same, and nothing older goes back to A.
TEST_F(ClipboardBridgeTwoDisplays, ACopyOnBAsAsCopyArrivesLeavesBothWithTheNewerOne) {
    auto& a = pair->sides[0];
    auto& b = pair->sides[1];
    const auto onDisplay = [&](const testsupport::XvfbDisplay& display) {
        return paste(display, {"xclip", "-selection", "clipboard", "-o"}).standardOutput;
    };
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        const std::string fromA = "from A " + std::to_string(round);
        const std::string fromB = "from B " + std::to_string(round);
        auto copyA = x11test::copyWith(displays->a.name(),
                                       {"xclip", "-selection", "clipboard", "-i", "-quiet"}, fromA);
        ASSERT_TRUE(pair->pumpUntil([&] { return a.pasteboard->string(T::plainText) == fromA; }, bound));
        const int sentToB = received(b);
        const int sentToA = received(a);
        // xclip copies on B the moment A's text reaches B's session, as B's bridge writes the text; or,
        // every other round, just before A sends it.
        std::unique_ptr<x11test::ForeignCopy> copyB;
        const auto copyOnB = [&] {
            copyB = x11test::copyWith(displays->b.name(),
                                      {"xclip", "-selection", "clipboard", "-i", "-quiet"}, fromB);
        };
        if (round % 2 == 1)
            copyOnB();
        ASSERT_TRUE(pair->pumpUntil(
            [&] {
                if (received(b) == sentToB) {
                    a.bridge->pollTick();
                    return false;
                }
                if (!copyB)
                    copyOnB();
                return true;
            },
            bound));
        // B's clipboard settles on one of the two, and A's follows it. xclip copies once it has started,
        // at a time of its own: B's clipboard holds A's text for good only once xclip has lost the
        // clipboard and exited.
        std::string onB;
        EXPECT_TRUE(pair->pumpUntil(
            [&] {
                b.bridge->pollTick();
                onB = onDisplay(displays->b);
                return (onB == fromB || (onB == fromA && copyB->ended->load())) &&
                       onDisplay(displays->a) == onB;
            },
            bound))
            << "B holds \"" << onB << "\", A holds \"" << onDisplay(displays->a) << "\"";
        b.bridge->pollTick();
        pair->h.live->drainMainQueue();
        // Only B's own copy, once, ever goes back.
        EXPECT_EQ(received(a) - sentToA, onB == fromB ? 1 : 0) << "B holds \"" << onB << "\"";
        if (HasFailure())
            return;
    }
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
    ASSERT_TRUE(tickAUntilBHolds(T::html, html))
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

// A program that offers only HTML, with no plain text beside it: the HTML reaches B byte for byte,
// and B offers what A offered, nothing made up beside it.
TEST_F(ClipboardBridgeTwoDisplays, HtmlCopiedWithoutPlainTextOnAIsPastedOnBWithTheSameBytes) {
    auto& a = pair->sides[0];
    auto& b = pair->sides[1];
    const std::string html = "<meta charset=\"utf-8\"><i>only html</i> \xe2\x9c\x93";
    auto copy = x11test::copyWith(
        displays->a.name(), {"xclip", "-selection", "clipboard", "-i", "-quiet", "-t", "text/html"}, html);
    ASSERT_TRUE(pair->pumpUntil([&] { return a.pasteboard->string(T::html) == html; }, bound))
        << pasteboardA->tail();
    ASSERT_TRUE(tickAUntilBHolds(T::html, html))
        << pasteboardB->tail();
    const auto pasted = paste(displays->b, {"xclip", "-selection", "clipboard", "-o", "-t", "text/html"});
    EXPECT_TRUE(pasted.succeeded()) << pasted.standardError;
    EXPECT_EQ(pasted.standardOutput, html);
    EXPECT_EQ(offeredTargets(displays->b), offeredTargets(displays->a));
    EXPECT_EQ(offeredTargets(displays->b), std::vector<std::string>{"text/html"});
    EXPECT_EQ(*b.bundleOffers + *b.inlineBundles, 1);
    EXPECT_EQ(*b.texts, 0);
}

// Files copied with xclip on one display and pasted on the other, either way. A text paste pulls
// nothing; a paste of the file list while the large file's bytes are held back starts its pull and,
// once the wait has passed, answers the two small ones that have landed; a paste of the file
// manager's list made while the bytes are still held back gets all three once they are let go; and
// once all three have landed, the clipboard holds the files themselves, their bytes those copied.
TEST_F(ClipboardBridgeTwoDisplays, FilesCopiedOnOneDisplayArePulledWhenTheOtherPastesTheFileList) {
    struct Direction {
        const char* name;
        size_t copier;
        size_t paster;
    };
    for (const Direction d : {Direction{"B to A", 1, 0}, Direction{"A to B", 0, 1}}) {
        SCOPED_TRACE(d.name);
        auto& paster = pair->sides[d.paster];
        const auto& display = displayOf(d.paster);
        std::unique_ptr<x11test::ForeignCopy> copy;
        const auto sources = copyFilesOn(
            d.copier, {{"one.bin", 1 << 20}, {"large file.bin", 10 << 20}, {"small.txt", 100}}, copy);
        const uint64_t offerID = paster.bridge->installedOfferID().value_or(0);
        ASSERT_NE(offerID, 0u);
        auto landed = [&](int64_t index) {
            return paster.bridge->lazyPullRegistry()->cachedResult({offerID, index});
        };

        const auto text =
            pasteWhilePumping(display, {"xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"});
        EXPECT_EQ(text.standardOutput, "");
        pair->h.live->drainMainQueue();
        EXPECT_FALSE(rowListed(paster, ClipboardBridge::pullRowID(offerID, 1)))
            << "a text paste pulled the large file";

        // The small files are pulled as soon as the offer arrives; the large one's bytes are held
        // for longer than a paste waits: the paste gets what has landed.
        ASSERT_TRUE(pair->pumpUntil([&] { return landed(0) && landed(2); }, bound));
        const auto first = landed(0);
        const auto third = landed(2);
        pair->setBulkPaused(true);
        auto pasted =
            pasteWhilePumping(display, {"xclip", "-selection", "clipboard", "-o", "-t", "text/uri-list"});
        EXPECT_EQ(pasted.standardOutput, fileURLString(*first) + "\r\n" + fileURLString(*third) + "\r\n")
            << pasted.standardError;
        EXPECT_TRUE(rowListed(paster, ClipboardBridge::pullRowID(offerID, 1)))
            << "the paste did not pull the large file";
        EXPECT_EQ(contents(*first), sources[0].bytes);
        EXPECT_EQ(contents(*third), sources[2].bytes);

        // A paste made while the bytes are still held back waits for them: let go once the paste has
        // reached the pasteboard, they land within its wait, and that one paste gets all three.
        auto& remote = d.paster == 0 ? *pasteboardA : *pasteboardB;
        const int asksBefore = remote.asks();
        platform::ProcessResult gnome;
        std::atomic<bool> gnomeDone{false};
        std::thread tool([&] {
            gnome = paste(display,
                          {"xclip", "-selection", "clipboard", "-o", "-t", "x-special/gnome-copied-files"});
            gnomeDone = true;
        });
        EXPECT_TRUE(pair->pumpUntil([&] { return remote.asks() > asksBefore; }, bound));
        EXPECT_FALSE(gnomeDone) << "answered before the bytes were let go";
        pair->setBulkPaused(false);
        EXPECT_TRUE(pair->pumpUntil([&] { return gnomeDone.load(); }, bound));
        tool.join();
        const auto second = landed(1);
        ASSERT_TRUE(second) << gnome.standardOutput << gnome.standardError;
        EXPECT_EQ(gnome.standardOutput, "copy\n" + fileURLString(*first) + "\n" + fileURLString(*second) +
                                            "\n" + fileURLString(*third))
            << gnome.standardError;
        EXPECT_EQ(contents(*second), sources[1].bytes);

        ASSERT_TRUE(
            pair->pumpUntil([&] { return !paster.bridge->installedOfferID(); }, std::chrono::seconds(30)));
        pasted =
            pasteWhilePumping(display, {"xclip", "-selection", "clipboard", "-o", "-t", "text/uri-list"});
        const auto paths = pathsIn(pasted.standardOutput);
        ASSERT_EQ(paths.size(), 3u) << pasted.standardOutput;
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(std::filesystem::path(paths[i]).filename(), sources[i].path.filename());
            EXPECT_EQ(contents(paths[i]), sources[i].bytes) << sources[i].path;
        }
        EXPECT_EQ(paster.bridge->pullTimeoutState()->armedCount(), 0u);
    }
}

// Text copied on B while a large file copied on A is still on its way: once it lands it is kept in
// B's receive folder, under a name of its own beside a file of the same name, and B's clipboard
// keeps the text.
TEST_F(ClipboardBridgeTwoDisplays, ALargeFileLandingAfterAnotherCopyOnThePastingDisplayIsRescued) {
    auto& b = pair->sides[1];
    std::vector<std::filesystem::path> rescued;
    b.bridge->setOnPullRescued([&](const std::vector<std::filesystem::path>& urls) { rescued = urls; });
    std::filesystem::create_directories(b.receiveFolder());
    std::ofstream(b.receiveFolder() / "movie.mov") << "already here";
    std::unique_ptr<x11test::ForeignCopy> files;
    const auto sources = copyFilesOn(0, {{"movie.mov", 12 << 20}}, files);

    pair->setBulkPaused(true);
    (void)pasteWhilePumping(displays->b, {"xclip", "-selection", "clipboard", "-o", "-t", "text/uri-list"});
    ASSERT_TRUE(rowListed(b, ClipboardBridge::pullRowID(b.bridge->installedOfferID().value_or(0), 0)))
        << "the paste did not start the pull";
    auto text = x11test::copyWith(displays->b.name(), {"xclip", "-selection", "clipboard", "-i", "-quiet"},
                                  "meanwhile");
    ASSERT_TRUE(pair->pumpUntil([&] { return b.pasteboard->string(T::plainText) == "meanwhile"; }, bound));
    pair->setBulkPaused(false);

    ASSERT_TRUE(pair->pumpUntil([&] { return !rescued.empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(rescued, std::vector<std::filesystem::path>{b.receiveFolder() / "movie (1).mov"});
    EXPECT_EQ(contents(b.receiveFolder() / "movie (1).mov"), sources[0].bytes);
    EXPECT_EQ(contents(b.receiveFolder() / "movie.mov"), "already here");
    EXPECT_EQ(pasteWhilePumping(displays->b, {"xclip", "-selection", "clipboard", "-o"}).standardOutput,
              "meanwhile");
    // A's copy is A's still.
    EXPECT_EQ(pathsIn(paste(displays->a, {"xclip", "-selection", "clipboard", "-o", "-t", "text/uri-list"})
                          .standardOutput),
              std::vector<std::string>{sources[0].path.string()});
}

}  // namespace
}  // namespace ferrovel
