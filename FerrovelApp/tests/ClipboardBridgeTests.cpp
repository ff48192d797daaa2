// The clipboard bridge on the in-memory pasteboard, its manager a recording stand-in, on manual queues:
// what start() sets up, the outbound tick, inbound text and rich bundles, and the pulled-file clean-up.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "FerrovelApp/Clipboard/ClipboardBridge.h"
#include "FerrovelApp/Clipboard/LazyFileItem.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/tests/ClipboardBridgeRig.h"
#include "FerrovelApp/tests/RecordingClipboardManager.h"
#include "FerrovelCore/Clipboard/ClipboardPayloadCodec.h"
#include "FerrovelCore/Support/UUID.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
namespace T = platform::PasteboardType;
using cliptest::RecordingClipboardManager;

platform::PasteboardItem textItem(const std::string& text) {
    return {{{T::plainText, platform::PasteboardBytes(text.begin(), text.end())}}, {}, nullptr};
}

// Puts both forms into one item, as a single copy of styled text does, so the bridge sees one
// change with two representations.
platform::PasteboardItem richItem(const std::string& plain, const std::string& rtf) {
    return {{{T::plainText, platform::PasteboardBytes(plain.begin(), plain.end())},
             {T::rtf, platform::PasteboardBytes(rtf.begin(), rtf.end())}},
            {},
            nullptr};
}

using cliptest::BridgeRig;

// delays() lists the waits the bridge asked for, the first from start() and one more from each
// tick. With the hook the wait stays at ten seconds even while peers are eligible, because polling
// is then only a safety net.
TEST(ClipboardBridgeStart, PollsEveryTenSecondsWithTheChangeHookAndAdaptsWithoutIt) {
    {
        BridgeRig rig(true);
        rig.bridge->start();
        rig.run();
        EXPECT_TRUE(rig.bridge->changeHookInstalled());
        rig.queues->advance(10'000'000'000);
        EXPECT_EQ(rig.scheduler->delays(), (std::vector<double>{10, 10})) << "eligible peers sped up the net";
    }
    BridgeRig rig;
    rig.bridge->start();
    rig.run();
    EXPECT_FALSE(rig.bridge->changeHookInstalled());
    rig.manager->eligible = false;
    rig.queues->advance(500'000'000);    // a tick that sees the first change
    rig.queues->advance(5'000'000'000);  // one that sees none
    rig.defaults->set(SettingsKey::clipboardShareEnabled, false);
    rig.queues->advance(15'000'000'000);
    rig.defaults->set(SettingsKey::clipboardShareEnabled, true);
    rig.manager->eligible = true;
    rig.queues->advance(10'000'000'000);
    // The first wait is 0.5 seconds with an eligible peer. Without one, the tick that sees a
    // change asks for 5 and the tick that sees none for 15. Sharing switched off gives 10, and an
    // eligible peer with sharing on brings back 0.5. Each setting is changed before the clock
    // moves, because a tick picks the next wait from what it finds.
    EXPECT_EQ(rig.scheduler->delays(), (std::vector<double>{0.5, 5, 15, 10, 0.5}));
}

TEST(ClipboardBridgeStart, WakesAndSweepsCleanThePullStoreUntilItIsEmpty) {
    BridgeRig rig;
    auto write = [](const fs::path& path) { std::ofstream(path) << "x"; };
    write(rig.pulls / "kept.pdf");
    write(rig.pulls / "gone.txt");
    EXPECT_EQ(rig.bridge->pullRoot(), rig.pulls) << "the store's root was not given to the manager";
    rig.bridge->start();
    EXPECT_EQ(rig.sweep->count(), 1u);
    // Lazy items of an inbound offer still on the pasteboard: nothing goes.
    auto registry = std::make_shared<LazyPullRegistry>();
    rig.pb->clearContents();
    // An item of offer 5 stands in for files a peer still has to deliver. A clean-up at this point
    // could delete a file that a paste is about to receive.
    rig.pb->writeObjects({makeLazyFileItem(
        LazyFileProvider::make({5, 0}, registry, nullptr, 2, false, nullptr, [] { return true; }))});
    // Posts the wake from another thread, so the clean-up may not assume that the notice arrives
    // on the main queue. The test drains the queues itself afterwards.
    std::thread([&] {
        rig.events->workspaceNotificationCenter().post(platform::WorkspaceNotification::didWake);
    }).join();
    rig.run();
    EXPECT_TRUE(fs::exists(rig.pulls / "gone.txt"));

    // The pasteboard now names kept.pdf by a real file URL. The next clean-up may remove gone.txt,
    // but kept.pdf must stay or a later paste would point at nothing.
    rig.pb->copyFromElsewhere({{{T::fileURL,
                                 [&] {
                                     auto list = fileURLString(rig.pulls / "kept.pdf") + "\r\n";
                                     return platform::PasteboardBytes(list.begin(), list.end());
                                 }()}},
                               {},
                               nullptr});
    rig.sweep->notifySwept();
    rig.run();
    EXPECT_TRUE(fs::exists(rig.pulls / "kept.pdf"));
    EXPECT_FALSE(fs::exists(rig.pulls / "gone.txt"));

    rig.pb->copyFromElsewhere(textItem("other"));
    rig.events->workspaceNotificationCenter().post(platform::WorkspaceNotification::didWake);
    rig.run();
    // Text names no file, so the last one is deleted too and the bridge notes that its store is
    // empty.
    EXPECT_FALSE(rig.bridge->stagingMayHoldFiles());
    // Written behind the bridge's back, so its note still says empty. The unchanged number of
    // folder listings shows that sweeps and wakes then leave the disk alone, which keeps them
    // cheap.
    write(rig.pulls / "landed");
    const int listings = rig.files->count(platform::FileCalls::Call::listDirectory);
    rig.sweep->notifySwept();
    rig.events->workspaceNotificationCenter().post(platform::WorkspaceNotification::didWake);
    rig.run();
    EXPECT_EQ(rig.files->count(platform::FileCalls::Call::listDirectory), listings);

    // A bridge that goes leaves the wake notices and the sweep.
    rig.bridge.reset();
    // The wake observer is gone as soon as the bridge is destroyed. The sweep's count is read
    // after one more notice, which must not reach the destroyed bridge.
    EXPECT_EQ(rig.events->workspaceNotificationCenter().observerCount(), 0u);
    rig.sweep->notifySwept();
    EXPECT_EQ(rig.sweep->count(), 0u);
}

TEST(ClipboardBridgeOutbound, SendsNewTextWithinTheCapOnce) {
    BridgeRig rig;
    // Eight bytes fit the cap exactly and are sent; nine are not.
    rig.defaults->set(SettingsKey::clipboardMaxBytes, 8);
    rig.pb->copyFromElsewhere(textItem("12345678"));
    rig.tick();
    // A second tick without a new copy must send nothing, or the same text would go out at every
    // poll.
    rig.tick();
    EXPECT_EQ(rig.sent(), std::vector<std::string>{"12345678"});

    rig.pb->copyFromElsewhere(textItem("123456789"));
    rig.tick();
    EXPECT_EQ(rig.sent().size(), 1u) << "text over the cap was sent";
    // Marking the change as seen keeps each later tick from taking up the same oversize text
    // again.
    EXPECT_EQ(rig.bridge->sync().lastSeen, rig.pb->changeCount()) << "an oversize change was not marked seen";

    // Secure input: the change is neither sent nor seen until it ends.
    rig.pb->copyFromElsewhere(textItem("secret"));
    rig.secureInput = true;
    rig.tick();
    // The change is left unseen on purpose. Marking it would lose the copy, as the tick after
    // secure input ends would have nothing new to send.
    EXPECT_NE(rig.bridge->sync().lastSeen, rig.pb->changeCount());
    rig.secureInput = false;
    rig.tick();
    EXPECT_EQ(rig.sent().back(), "secret");

    // Concealed copies, and copies while sharing is off, stay here.
    platform::PasteboardItem concealed = textItem("password");
    // The type alone marks the copy as concealed; its plain text is still there and must not be
    // sent.
    concealed.values.emplace_back("org.nspasteboard.ConcealedType", platform::PasteboardBytes{'1'});
    rig.pb->copyFromElsewhere(concealed);
    rig.tick();
    rig.defaults->set(SettingsKey::clipboardShareEnabled, false);
    rig.pb->copyFromElsewhere(textItem("off"));
    rig.tick();
    // The two are "12345678" and "secret"; the oversize, concealed and unshared copies added
    // nothing.
    EXPECT_EQ(rig.sent().size(), 2u);
}

TEST(ClipboardBridgeOutbound, ACapChangeResendsWhatWasCopiedHereButNotWhatAPeerWrote) {
    BridgeRig rig;
    rig.manager->roles["machine-p"] = DeviceRole::host;
    rig.pb->copyFromElsewhere(textItem("mine"));
    rig.tick();
    // A new cap makes the next tick look at the current contents again although nothing was
    // copied, so text that is already known goes out a second time.
    rig.defaults->set(SettingsKey::clipboardMaxBytes, 2'000'000);
    rig.tick();
    EXPECT_EQ(rig.sent(), (std::vector<std::string>{"mine", "mine"}));

    rig.textFrom("machine-p", "theirs");
    rig.run();
    ASSERT_EQ(rig.pasted(), "theirs");
    rig.tick();
    // The same step with text from a peer. The bridge has to remember whose text it is, or a
    // changed setting would echo it back to its sender.
    rig.defaults->set(SettingsKey::clipboardMaxBytes, 3'000'000);
    rig.tick();
    EXPECT_EQ(rig.sent().size(), 2u) << "a peer's copy went back out";
}

TEST(ClipboardBridgeInbound, WritesTheNewestTextPerPeerFromAdmittedPeersOnly) {
    BridgeRig rig;
    rig.manager->roles = {{"machine-h", DeviceRole::host}, {"machine-c", DeviceRole::client}};
    rig.textFrom("machine-h", "first");
    // Both texts arrive before the queues run. The later one replaces the earlier while it waits,
    // so a single write is made.
    rig.textFrom("machine-h", "second");
    rig.run();
    EXPECT_EQ(rig.pasted(), "second");
    const int64_t afterOneWrite = rig.pb->changeCount();

    struct Case {
        const char* name;
        std::string peer;
        std::string text;
        bool concealed;
        const char* direction;
        bool written;
    };
    // The cases share one rig, so a refused text must leave whatever the case before it left. In
    // the one-way direction the host's text is refused and the client's is written.
    const std::vector<Case> cases = {
        {"concealed", "machine-h", "hidden", true, "twoWay", false},
        {"no session", "machine-x", "stranger", false, "twoWay", false},
        {"not UTF-8", "machine-h", "\xff\xfe", false, "twoWay", false},
        {"one way from the host side", "machine-h", "from host", false, "oneWay", false},
        {"one way from the client side", "machine-c", "from client", false, "oneWay", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.defaults->set(SettingsKey::clipboardDirection, std::string(c.direction));
        const auto before = rig.pasted();
        rig.textFrom(c.peer, c.text, c.concealed);
        rig.run();
        EXPECT_EQ(rig.pasted(), c.written ? std::optional<std::string>(c.text) : before);
    }
    // Of the five cases one is written, and it adds two to the change count: one for clearing and
    // one for writing.
    EXPECT_EQ(rig.pb->changeCount(), afterOneWrite + 2) << "one clear and one write per applied text";
    // Nothing written here goes back out.
    rig.tick();
    EXPECT_TRUE(rig.sent().empty());
}

// Builds representations in the second wire form. Algorithm 0 carries the bytes as they are, so
// the declared size is simply the length of the text; another value is passed to test refusal.
std::vector<WireClipboardTextRepV2> v2(std::vector<std::pair<std::string, std::string>> reps,
                                       uint8_t algorithm = 0) {
    std::vector<WireClipboardTextRepV2> out;
    for (const auto& [uti, text] : reps)
        out.push_back({uti, algorithm, static_cast<uint32_t>(text.size()), Bytes(text.begin(), text.end())});
    return out;
}

TEST(ClipboardBridgeInbound, RichBundlesAreCheckedCappedGatedAndWrittenOnce) {
    BridgeRig rig;
    rig.manager->roles["machine-r"] = DeviceRole::client;
    rig.manager->richPeers.insert("machine-r");
    // With a cap of 10, the 11 bytes of RTF are one too many while "plain" fits. Only the oversize
    // representation is dropped, not the bundle.
    rig.defaults->set(SettingsKey::clipboardMaxBytes, 10);
    const std::string bigRTF(11, 'r');

    int64_t count = rig.pb->changeCount();
    rig.bridge->receiveClipboardBundleV2("machine-r", 1,
                                         v2({{"public.utf8-plain-text", "plain"}, {"public.rtf", bigRTF}}));
    // Read before the queues run, so the write has to happen within the call itself. The same
    // count after run() shows that no queued step repeats it.
    const int64_t written = rig.pb->changeCount();
    rig.run();
    EXPECT_GT(written, count);
    EXPECT_EQ(rig.pb->changeCount(), written) << "the bundle was written a second time on a later turn";
    EXPECT_EQ(rig.pasted(), "plain");
    EXPECT_EQ(rig.pb->types(), std::optional<std::vector<std::string>>({T::plainText}))
        << "the RTF over the cap stayed";

    struct Case {
        const char* name;
        std::string peer;
        uint64_t sequence;
        std::vector<WireClipboardTextRepV2> reps;
    };
    // The first three use rising sequences above the accepted 1, so an old sequence cannot be the
    // cause of their refusal. The next two test the sequence itself, with 0 and a repeat of 1.
    const std::vector<Case> dropped = {
        {"every representation over the cap", "machine-r", 2,
         v2({{"public.utf8-plain-text", "0123456789A"}, {"public.rtf", bigRTF}})},
        {"an unknown algorithm", "machine-r", 3, v2({{"public.utf8-plain-text", "x"}}, 2)},
        {"an unknown type", "machine-r", 4, v2({{"public.utf8-plain-text", "x"}, {"com.adobe.pdf", "x"}})},
        {"sequence 0", "machine-r", 0, v2({{"public.utf8-plain-text", "x"}})},
        {"a sequence not above the last", "machine-r", 1, v2({{"public.utf8-plain-text", "x"}})},
        {"a peer without the rich clipboard", "machine-p", 9, v2({{"public.utf8-plain-text", "x"}})},
    };
    // Gives machine-p a role but no place in richPeers, so the missing rich clipboard is what
    // refuses its bundle.
    rig.manager->roles["machine-p"] = DeviceRole::client;
    for (const auto& c : dropped) {
        SCOPED_TRACE(c.name);
        count = rig.pb->changeCount();
        rig.bridge->receiveClipboardBundleV2(c.peer, c.sequence, c.reps);
        rig.run();
        EXPECT_EQ(rig.pb->changeCount(), count);
    }
    // The older wire form passes the same gate. Sequence 10 is above all those tried for this
    // peer, so the refused bundles have not shut it out.
    rig.bridge->receiveClipboardBundle(
        "machine-r", 10,
        {{"public.utf8-plain-text", Bytes{'v', '1'}}, {"public.html", Bytes{'<', 'b', '>'}}});
    rig.run();
    EXPECT_EQ(rig.pasted(), "v1");
    EXPECT_EQ(rig.pb->string(T::html), "<b>");
    rig.tick();
    EXPECT_TRUE(rig.sent().empty()) << "a peer's bundle went back out";
}

TEST(ClipboardBridgeOutbound, RichCopiesGoAsOneBundleByTheirRouteUnlessReplacedMeanwhile) {
    BridgeRig rig;
    rig.pb->copyFromElsewhere(richItem("plain", "{\\rtf1 x}"));
    // Calls pollTick() and run() separately, here and below, so that a test can step in between
    // reading the pasteboard and sending.
    rig.bridge->pollTick();
    rig.run();
    auto bundles = rig.manager->bundles();
    ASSERT_EQ(bundles.size(), 1u);
    EXPECT_EQ(bundles[0].sequence, 1u);
    EXPECT_EQ(bundles[0].route.kind, ClipboardBundleRoute::Kind::inlineMessage);
    EXPECT_FALSE(bundles[0].compressed);
    EXPECT_EQ(bundles[0].bundle.representations().size(), 2u);
    EXPECT_TRUE(rig.manager->texts().empty());

    // A large one goes by bulk with its compressed form, unless the pasteboard moved on first.
    rig.pb->copyFromElsewhere(richItem(std::string(6000, 'p'), std::string(6000, 'r')));
    // The tick has read the large copy but its sending is still queued. The next copy and tick
    // come before the queues run, so the first bundle is out of date by the time its turn comes.
    rig.bridge->pollTick();
    rig.pb->copyFromElsewhere(richItem(std::string(7000, 'q'), std::string(7000, 's')));
    rig.bridge->pollTick();
    rig.run();
    bundles = rig.manager->bundles();
    ASSERT_EQ(bundles.size(), 2u) << "the replaced bundle was sent";
    // The replaced bundle had already taken sequence 2, so the next one is 3. Gaps are harmless,
    // because a receiver asks only for a sequence above the last.
    EXPECT_EQ(bundles[1].sequence, 3u);
    EXPECT_EQ(bundles[1].route.kind, ClipboardBundleRoute::Kind::needsBulk);
    EXPECT_TRUE(bundles[1].compressed);

    // Every representation over the cap: nothing.
    rig.defaults->set(SettingsKey::clipboardMaxBytes, 3);
    rig.pb->copyFromElsewhere(richItem("plain", "{\\rtf1 x}"));
    rig.bridge->pollTick();
    rig.run();
    EXPECT_EQ(rig.manager->bundles().size(), 2u);
}

TEST(ClipboardBridge, AGoneManagerSkipsEveryNetworkStep) {
    BridgeRig rig;
    rig.bridge->start();
    // Releases the manager while the bridge lives on. The bridge must not keep it alive, and
    // pullRoot() giving nothing afterwards shows that it does not.
    rig.manager.reset();
    rig.pb->copyFromElsewhere(textItem("alone"));
    rig.bridge->pollTick();
    EXPECT_EQ(rig.bridge->pullRoot(), std::nullopt);
    // Without a manager there is no eligible peer, so the bridge takes the 5-second wait that
    // follows a change.
    EXPECT_EQ(rig.bridge->nextPollInterval(), 5);
    rig.bridge->receiveClipboardBundle("machine-r", 1, {{"public.utf8-plain-text", Bytes{'x'}}});
    rig.run();
    EXPECT_EQ(rig.pasted(), "alone");
}

// Writes a URI list with one file URL per line, each ended by CR LF, which is how several files
// share a single pasteboard value.
platform::PasteboardItem fileListItem(const std::vector<fs::path>& paths) {
    std::string list;
    for (const auto& path : paths)
        list += fileURLString(path) + "\r\n";
    return {{{T::fileURL, platform::PasteboardBytes(list.begin(), list.end())}}, {}, nullptr};
}

TEST(ClipboardBridgeOffers, CopiedFilesAreOfferedInOrderAndOnlyTheCurrentOfferIsServed) {
    BridgeRig rig;
    auto write = [](const fs::path& path, size_t bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << std::string(bytes, 'x');
    };
    const auto a = rig.tmp.path() / "out" / "a.txt";
    // An extension no type is registered for, so the offer falls back to public.data, while a.txt
    // is recognised as plain text.
    const auto b = rig.tmp.path() / "out" / "b.zzqq";
    write(a, 3);
    write(b, 5);
    write(rig.tmp.path() / "out" / "tree" / "one", 2);
    write(rig.tmp.path() / "out" / "tree" / "deeper" / "two", 4);
    std::vector<std::tuple<fs::path, uint64_t, uint32_t, std::string>> served;
    // Records the files to be served instead of streaming them, so the list holds just the
    // requests that passed the bridge's checks.
    rig.bridge->serveFileOverride = [&](const fs::path& url, uint64_t offerID, uint32_t index,
                                        const std::string& peer) {
        served.emplace_back(url, offerID, index, peer);
    };

    rig.pb->copyFromElsewhere(fileListItem({a, b}));
    rig.tick();
    auto offers = rig.manager->offers();
    ASSERT_EQ(offers.size(), 1u);
    const uint64_t first = offers[0].first;
    // Zero is not a usable offer ID, because received files carry 0 when they belong to no pull.
    EXPECT_NE(first, 0u);
    EXPECT_EQ(offers[0].second, (std::vector<WireClipboardFileMeta>{{"a.txt", "public.plain-text", 3},
                                                                    {"b.zzqq", "public.data", 5}}));
    EXPECT_TRUE(rig.sent().empty()) << "a file copy also went out as text";

    // File, offer and index all agree here: b is at index 1 of the current offer. Each request
    // further down breaks one of these and is ignored.
    rig.bridge->serveOfferedFile(b, first, 1, 7, "machine-p");
    rig.run();
    rig.pb->copyFromElsewhere(fileListItem({a, b}));
    rig.tick();
    offers = rig.manager->offers();
    ASSERT_EQ(offers.size(), 2u);
    EXPECT_NE(offers[1].first, first) << "copying again reused the offer ID";
    rig.bridge->serveOfferedFile(b, first, 1, 0, "machine-p");            // the replaced offer
    rig.bridge->serveOfferedFile(b, offers[1].first, 0, 0, "machine-p");  // another index's file
    rig.bridge->serveOfferedFile(b, offers[1].first, 2, 0, "machine-p");  // past the end
    rig.run();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0], std::make_tuple(b, first, 1u, std::string("machine-p")));

    // A folder is one meta with its tree's total; a vanished file, or no peer to offer to, offers nothing.
    rig.pb->copyFromElsewhere(fileListItem({rig.tmp.path() / "out" / "tree"}));
    rig.tick();
    ASSERT_EQ(rig.manager->offers().size(), 3u);
    // The tree holds files of 2 and 4 bytes at different depths, which add up to the 6 offered.
    EXPECT_EQ(rig.manager->offers()[2].second,
              (std::vector<WireClipboardFileMeta>{{"tree", "public.data", 6}}));
    // One vanished file withdraws the whole offer, a.txt included, so a peer does not receive part
    // of a selection.
    rig.pb->copyFromElsewhere(fileListItem({a, rig.tmp.path() / "out" / "vanished.txt"}));
    rig.tick();
    rig.manager->eligible = false;
    rig.pb->copyFromElsewhere(fileListItem({a}));
    rig.tick();
    EXPECT_EQ(rig.manager->offers().size(), 3u);
}

TEST(ClipboardBridgeOffers, CopiedImagesAreStagedPrivatelyAndSentOnlyWhileStillCopied) {
    BridgeRig rig;
    const auto folderPath = rig.tmp.path() / "FerrovelClipboardSend";
    // Set after the rig is built. The bridge asks for the folder when it needs one, and so finds
    // it on the tick below.
    rig.stagingFolder =
        std::make_shared<platform::PrivateFolder>(platform::PrivateFolder::openOrCreate(folderPath));
    std::vector<std::vector<fs::path>> sent;
    rig.bridge->sendFilesOverride = [&](const std::vector<fs::path>& urls, BulkOrigin origin) {
        EXPECT_EQ(origin, BulkOrigin::clipboard);
        sent.push_back(urls);
    };
    const platform::PasteboardBytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3};
    rig.pb->copyFromElsewhere({{{T::png, png}}, {}, nullptr});
    rig.tick();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 1u);
    const auto staged = sent[0][0];
    EXPECT_EQ(staged.parent_path(), folderPath);
    EXPECT_EQ(staged.extension(), ".png");
    // The name is a fresh UUID, so staged images do not collide. Parsing it and writing it out
    // again gives the canonical upper-case form to compare with.
    EXPECT_TRUE(UUID::parse(staged.stem().string()));
    EXPECT_EQ(staged.stem().string(), UUID::parse(staged.stem().string())->uuidString()) << "not upper case";
    struct stat info {};
    ASSERT_EQ(::stat(staged.c_str(), &info), 0);
    // Only the owner may read the file or enter the folder, since a copied image can be private.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folderPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Replaced while it was staged: deleted, not sent.
    const int64_t count = rig.pb->changeCount();
    // `count` belongs to the image. The newer copy moves the pasteboard past it, and the call
    // below must notice that, delete the staged file and send nothing.
    rig.pb->copyFromElsewhere(textItem("newer"));
    rig.bridge->sendStagedImageIfUnchanged(staged, count);
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(sent.size(), 1u);
    // An unknown type gives an empty extension rather than a guess.
    EXPECT_EQ(ClipboardBridge::stagingFileExtension("com.example.raw"), "");
    EXPECT_EQ(ClipboardBridge::stagingFileExtension("public.jpeg"), ".jpg");
}

TEST(ClipboardBridgeOffers, TheSweepRemovesStagedFilesOlderThanFiveMinutes) {
    testsupport::TemporaryFolder tmp;
    auto folder = platform::PrivateFolder::openOrCreate(tmp.path() / "staging");
    const int64_t now = 1'800'000'000;
    // Sets both times of the file to a chosen second, so its age does not depend on when the test
    // runs. The sweep is given the same fixed `now`.
    auto stamp = [&](const std::string& name, int64_t seconds) {
        std::ofstream(folder.path() / name) << "x";
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(folder.descriptor(), name.c_str(), times, 0), 0);
    };
    // An age of exactly 300 seconds stays; at 301 the file goes.
    stamp("exactly", now - 300);
    stamp("older", now - 301);
    stamp("fresh", now);
    platform::PosixFileCalls files;
    ClipboardBridge::sweepStaleStagingFiles(files, folder.descriptor(), now);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder.path()))
        left.push_back(entry.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"exactly", "fresh"}));
}

}  // namespace
}  // namespace ferrovel
