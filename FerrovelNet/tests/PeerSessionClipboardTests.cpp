/*
 * Covers the clipboard side of a peer session in both directions, and the staging of bundles as
 * private files. Inbound messages pass the concealed check, the validator and one shared sequence
 * gate before the owner sees them. For outbound bundles, the peer's capabilities, the direction,
 * the route and an optional compressed form decide what is sent, if anything. These tests use a
 * rig that records sent and delivered messages, while the last one repeats the inline case over a
 * real loopback connection, where threads make the order of teardown matter.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "FerrovelCore/Support/UUID.h"
#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Session/ClipboardBundleStaging.h"
#include "FerrovelNet/tests/PeerSessionTopicRig.h"
#include "FerrovelNet/tests/PinnedLoopback.h"
#include "platform/Log/Logger.h"

namespace ferrovel {
namespace {

using sessiontest::TopicRig;
namespace Caps = CapabilityFlags;
using Route = ClipboardBundleRoute;

// Both flags are needed for full traffic: without clipboard a bundle is not sent, and without
// richClipboardText inbound sequences are refused.
constexpr uint64_t richPeer = Caps::clipboard | Caps::richClipboardText;

// Plain text comes first and HTML, if given, second. The tests that read a received bundle rely on
// this order.
ClipboardRepresentationBundle textBundle(std::string text, std::optional<std::string> html = std::nullopt) {
    std::vector<ClipboardRepresentation> reps = {
        {ClipboardTextUTI::plainText, Bytes(text.begin(), text.end())}};
    if (html)
        reps.push_back({ClipboardTextUTI::html, Bytes(html->begin(), html->end())});
    return ClipboardRepresentationBundle(std::move(reps));
}

Route route(Route::Kind kind, const ClipboardRepresentationBundle& bundle) {
    return Route{kind, bundle};
}

// Calls with the same sequence build equal messages, which lets a test compare what was delivered
// with a second call.
control::ClipboardBundle bundleMessage(uint64_t sequence, bool concealed = false) {
    return control::ClipboardBundle{sequence, {{"public.utf8-plain-text", Bytes{'h', 'i'}}}, concealed};
}

TEST(PeerSessionClipboardCore, BundleSequencesMoveForwardByAtMostTwoToThe32) {
    // The window is 2^32 wide and its far edge is included. After 5, the numbers from 6 up to 5 +
    // 2^32 are accepted; 5 itself, anything lower and 6 + 2^32 are not.
    constexpr uint64_t step = 4'294'967'296ull;
    struct Row {
        const char* name;
        uint64_t next;
        bool accepted;
    };
    const Row rows[] = {
        {"5 then 5", 5, false},
        {"5 then 4", 4, false},
        {"5 then 5 + 2^32", 5 + step, true},
        {"5 then 6 + 2^32", 6 + step, false},
        {"5 then 6", 6, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PeerSessionCore core;
        core.peerCapabilities = Caps::richClipboardText;
        ASSERT_TRUE(core.acceptInboundClipboardSequence(5));
        EXPECT_EQ(core.acceptInboundClipboardSequence(row.next), row.accepted);
        // A refused number leaves the mark at 5, so a stray value cannot shift the window for the
        // messages that follow.
        EXPECT_EQ(core.latestInboundClipboardSequence, row.accepted ? row.next : 5u);
    }
    PeerSessionCore plain;
    plain.peerCapabilities = Caps::clipboard;
    EXPECT_FALSE(plain.acceptInboundClipboardSequence(1)) << "a peer without rich clipboard text";
    PeerSessionCore reset;
    reset.peerCapabilities = Caps::richClipboardText;
    // After 900 a 1 would be behind the mark. It is accepted only because the reset clears the
    // mark along with the old link.
    ASSERT_TRUE(reset.acceptInboundClipboardSequence(900));
    reset.resetLinkClipboard();
    EXPECT_TRUE(reset.acceptInboundClipboardSequence(1)) << "a new link starts over";
}

TEST(PeerSessionClipboard, InboundBundlesAreFilteredBeforeTheManager) {
    platform::LogCapture log;
    TopicRig rig(richPeer);
    auto& session = *rig.a.session;
    // Number 7 is used on purpose by both dropped messages and then by a good one. Had either drop
    // moved the mark, the good bundle would be refused as a repeat.
    session.handleClipboardBundleV2(
        control::ClipboardBundleV2{7, {{"public.utf8-plain-text", 0, 2, Bytes{'h', 'i'}}}, true});
    EXPECT_TRUE(log.contains("drop concealed clipboardBundleV2 — fail closed"));
    EXPECT_EQ(TopicRig::snapshot(rig.a).latestInboundClipboardSequence, 0u)
        << "a concealed bundle does not advance";
    session.handleClipboardBundle(control::ClipboardBundle{7, {{"public.jpeg", Bytes{1}}}, false});
    EXPECT_EQ(TopicRig::snapshot(rig.a).latestInboundClipboardSequence, 0u)
        << "a failed validator drops silently";
    session.handleClipboardBundle(bundleMessage(7));
    // This offer repeats 7, already taken by a bundle of another kind, so it is dropped. The next
    // offer carries 8 and passes.
    session.handleClipboardBundleOffer(
        control::ClipboardBundleOffer{7, 1, {{"public.utf8-plain-text", 10}}, false});
    session.handleClipboardBundleOffer(
        control::ClipboardBundleOffer{8, 1, {{"public.utf8-plain-text", 10}}, false});
    // An update has no sequence number, so the concealed flag is what separates these two: the
    // first is dropped, the second delivered.
    session.handleClipboardUpdate(control::ClipboardUpdate{"public.utf8-plain-text", Bytes{'x'}, true});
    EXPECT_TRUE(log.contains("drop concealed clipboardUpdate — fail closed"));
    session.handleClipboardUpdate(control::ClipboardUpdate{"public.utf8-plain-text", Bytes{'x'}, false});

    auto delivered = rig.a.owner->delivered();
    // Three of the seven messages get through: bundle 7, offer 8 and the open update, in the order
    // they were handled.
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[0].second, ControlMessage(bundleMessage(7)));
    EXPECT_EQ(*delivered[1].second.as<control::ClipboardBundleOffer>(),
              (control::ClipboardBundleOffer{8, 1, {{"public.utf8-plain-text", 10}}, false}))
        << "the four kinds share one sequence";
    EXPECT_EQ(*delivered[2].second.as<control::ClipboardUpdate>(),
              (control::ClipboardUpdate{"public.utf8-plain-text", Bytes{'x'}, false}));
}

TEST(PeerSessionClipboard, InlineTextReachesThePeer) {
    TopicRig rig(richPeer);
    auto bundle = textBundle("hello", "<b>hello</b>");
    EXPECT_TRUE(rig.a.session->sendClipboardBundle(3, bundle, route(Route::Kind::inlineMessage, bundle),
                                                   ClipboardDirection::twoWay, std::nullopt));
    // Hands what A sent to B's session, so the delivery below is recorded under the sender's name,
    // machine-a.
    rig.relay();
    auto delivered = rig.b.owner->delivered();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].first, "machine-a");
    EXPECT_EQ(*delivered[0].second.as<control::ClipboardBundle>(),
              (control::ClipboardBundle{
                  3,
                  {{"public.utf8-plain-text", Bytes{'h', 'e', 'l', 'l', 'o'}},
                   {"public.html", Bytes{'<', 'b', '>', 'h', 'e', 'l', 'l', 'o', '<', '/', 'b', '>'}}},
                  false}));
}

TEST(PeerSessionClipboard, OneWayClipboardOnlyLeavesTheHost) {
    for (auto role : {DeviceRole::client, DeviceRole::host}) {
        SCOPED_TRACE(static_cast<int>(role));
        platform::LogCapture log;
        TopicRig rig(richPeer, "machine-a", "machine-b", role);
        // The direction is set on the owner as well as passed to the send, because the request
        // handler below takes no direction argument.
        rig.a.owner->direction = ClipboardDirection::oneWay;
        auto bundle = textBundle("hi");
        bool sent = rig.a.session->sendClipboardBundle(1, bundle, route(Route::Kind::inlineMessage, bundle),
                                                       ClipboardDirection::oneWay, std::nullopt);
        // A request asks this side to give out clipboard content, so it falls under the outbound
        // gate although the message itself is inbound. A client in one-way mode drops it and logs
        // the drop.
        rig.a.session->handleClipboardRequest(control::ClipboardRequest{9, 0, 0});
        bool host = role == DeviceRole::host;
        EXPECT_EQ(sent, host);
        EXPECT_EQ(rig.sent(rig.a).size(), host ? 1u : 0u);
        EXPECT_EQ(rig.a.owner->delivered().size(), host ? 1u : 0u);
        EXPECT_EQ(log.contains("drop clipboardRequest: outbound clipboard gate failed — fail closed"), !host);
    }
}

TEST(PeerSessionClipboard, WhatAPeerUnderstandsDecidesTheForm) {
    // The small bundle has an HTML part so that the fallback to plain text is visible: the update
    // must carry just "hi". The big one is there to exceed a single frame.
    auto small = textBundle("hi", "<i>hi</i>");
    auto big = textBundle(std::string(5000, 'x'));
    auto noPlain = ClipboardRepresentationBundle::filteredSubset({{ClipboardTextUTI::rtf, Bytes{'{', '}'}}});
    // The two compressed forms differ only in inlineFits, so that flag alone decides between
    // sending inline and needing a bulk channel.
    ClipboardCompressedBundle fitting;
    fitting.representations = {{"public.utf8-plain-text", 1, 2, Bytes{9, 9}}};
    fitting.inlineFits = true;
    ClipboardCompressedBundle tooLarge = fitting;
    tooLarge.inlineFits = false;
    // The answer is what the send call returns, and an empty sent means that no message may leave
    // at all.
    struct Row {
        const char* name;
        uint64_t capabilities;
        const ClipboardRepresentationBundle* bundle;
        Route::Kind kind;
        std::optional<ClipboardCompressedBundle> compressed;
        bool answer;
        std::optional<ControlKind> sent;
    };
    // The rig has no bulk channel, so a bundle that needs one is reduced to its plain text. For
    // example, the small bundle with a compressed form that is too large goes out as an update,
    // and the big bundle, whose text does not fit either, returns false.
    const Row rows[] = {
        {"plain peer: text alone", Caps::clipboard, &small, Route::Kind::inlineMessage, std::nullopt, true,
         ControlKind::clipboardUpdate},
        {"plain peer: text over one frame", Caps::clipboard, &big, Route::Kind::inlineMessage, std::nullopt,
         false, std::nullopt},
        {"plain peer: no plain text", Caps::clipboard, &noPlain, Route::Kind::inlineMessage, std::nullopt,
         false, std::nullopt},
        {"compressed bundle that fits goes inline", richPeer | Caps::compressedClipboardText, &small,
         Route::Kind::needsBulk, fitting, true, ControlKind::clipboardBundleV2},
        {"compressed form unknown to the peer, no bulk channel", richPeer, &small, Route::Kind::needsBulk,
         fitting, true, ControlKind::clipboardUpdate},
        {"needs bulk without a bulk channel falls back", richPeer | Caps::compressedClipboardText, &small,
         Route::Kind::needsBulk, tooLarge, true, ControlKind::clipboardUpdate},
        {"needs bulk, fallback too large", richPeer, &big, Route::Kind::needsBulk, std::nullopt, false,
         std::nullopt},
        {"no clipboard capability", Caps::richClipboardText, &small, Route::Kind::inlineMessage, std::nullopt,
         false, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TopicRig rig(row.capabilities);
        EXPECT_EQ(rig.a.session->sendClipboardBundle(1, *row.bundle, route(row.kind, *row.bundle),
                                                     ClipboardDirection::twoWay, row.compressed),
                  row.answer);
        auto sent = rig.sent(rig.a);
        ASSERT_EQ(sent.size(), row.sent ? 1u : 0u);
        if (!row.sent)
            continue;
        EXPECT_EQ(sent[0].kind(), *row.sent);
        // The content is checked for updates alone, as that is the form in which parts of the
        // bundle are left out.
        if (auto* update = sent[0].as<control::ClipboardUpdate>()) {
            EXPECT_EQ(update->uti, "public.utf8-plain-text");
            EXPECT_EQ(update->data, (Bytes{'h', 'i'}));
        }
    }
}

TEST(PeerSessionClipboard, BulkIDsCarryTheSideOfTheLink) {
    // The top bit is set when the first ID sorts after the second, so the two ends of a link get
    // different values and their bulk IDs cannot meet. Equal IDs give 0.
    EXPECT_EQ(PeerSession::bulkSideBit("machine-b", "machine-a"), 1ull << 63);
    EXPECT_EQ(PeerSession::bulkSideBit("machine-a", "machine-b"), 0u);
    EXPECT_EQ(PeerSession::bulkSideBit("machine-a", "machine-a"), 0u);
}

// Picks a random path but does not create it. Whatever a test puts there is removed with the
// object.
struct TempRoot {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("ferrovel-staging-" + UUID::random().uuidString());
    ~TempRoot() {
        // The error code overload is used because the throwing one could throw out of a
        // destructor, which would end the test program.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Keeps the nine permission bits and drops the file type. The struct starts zeroed, so a failed
// stat reads as 0 and matches none of the expected modes.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(ClipboardBundleStaging, StagesPrivateFilesUnderAnnouncedNamesAndRemovesThem) {
    TempRoot root;
    auto directory = ClipboardBundleStaging::directory(root.path);
    ASSERT_TRUE(directory);
    EXPECT_EQ(directory->filename(), "FerrovelClipboardBundleSend");
    EXPECT_EQ(modeOf(*directory), 0700u);
    // Bit 63 plus 12 is 9223372036854775808 + 12 = 9223372036854775820, the number seen in the
    // announced names. It has to be printed as unsigned, or it would come out negative.
    uint64_t batch = (1ull << 63) | 12;
    auto staged = ClipboardBundleStaging::stage(
        *directory, {{"public.utf8-plain-text", Bytes{'a', 'b'}}, {"public.html", Bytes(70'000, 'h')}},
        batch);
    ASSERT_EQ(staged.items.size(), 2u);
    ASSERT_EQ(staged.files.size(), 2u);
    EXPECT_EQ(staged.items[0].relPath, ".clipboard-bundle-9223372036854775820-0");
    EXPECT_EQ(staged.items[1].relPath, ".clipboard-bundle-9223372036854775820-1");
    EXPECT_EQ(staged.items[1].uti, "public.html");
    EXPECT_EQ(staged.items[1].totalBytes, 70'000u);
    // The name on disk is a random UUID and is unrelated to the announced relPath. The two lists
    // match by index: items[1] describes files[1].
    EXPECT_NE(staged.files[0].filename(), staged.files[1].filename());
    EXPECT_TRUE(UUID::parse(staged.files[0].filename().string())) << "a random UUID name";
    for (const auto& file : staged.files)
        EXPECT_EQ(modeOf(file), 0600u);
    // Reads the larger file back in full, so a write cut short would show up here even though
    // totalBytes is right.
    std::ifstream in(staged.files[1], std::ios::binary);
    std::string contents((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(contents, std::string(70'000, 'h'));

    ClipboardBundleStaging::remove(staged.files);
    for (const auto& file : staged.files)
        EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(std::filesystem::exists(*directory)) << "the folder stays";
    ClipboardBundleStaging::remove(staged.files);  // a second removal is harmless

    auto none = ClipboardBundleStaging::stage(root.path / "missing", {{"public.rtf", Bytes{1}}}, 1);
    EXPECT_TRUE(none.items.empty()) << "a file that cannot be written is left out";
}

TEST(ClipboardBundleStaging, RefusesAFolderOthersCanReach) {
    TempRoot root;
    // The folder is made in advance under the name that the staging code uses. The modes are then
    // set with chmod, because the umask can narrow those given at creation. With the root at 0700,
    // the open inner folder is the reason for the refusal.
    std::filesystem::create_directories(root.path / "FerrovelClipboardBundleSend");
    ::chmod(root.path.c_str(), 0700);
    ::chmod((root.path / "FerrovelClipboardBundleSend").c_str(), 0777);
    EXPECT_FALSE(ClipboardBundleStaging::directory(root.path));
}

}  // namespace
}  // namespace ferrovel

namespace ferrovel {
namespace {

// Two sessions whose control channel is a pinned TLS 1.3 connection on 127.0.0.1, on live queues: the
// accepted end hands what arrives to the receiving session's clipboard handlers.
TEST(PeerSessionClipboardLiveLoopback, TextGoesInlineToThePeersManager) {
    // Shared by both sessions and declared outside the inner block, since it must outlive the
    // loopback connection and be shut down after it.
    auto sessionQueues = std::make_shared<platform::LiveDispatchQueueFactory>(1);
    auto makeSession = [&](const std::string& self, const std::string& peer,
                           std::shared_ptr<sessiontest::RecordingOwner>& owner) {
        SessionConfig config;
        config.selfMachineID = self;
        auto clock = sessionQueues->clock();
        config.now = [clock] { return clock->uptimeNanos(); };
        config.queues = sessionQueues;
        owner = std::make_shared<sessiontest::RecordingOwner>(std::move(config));
        auto session = PeerSession::make(peer, PeerSession::Origin::inboundSession(TLSFingerprint{}),
                                         DeviceRole::host, nullptr, owner);
        // No handshake takes place. The phase and the peer's capabilities are written in by hand,
        // so that the session counts as established and accepts rich text.
        session->withLock([](PeerSession::Core& core) {
            core.phase = PeerSessionPhase::session;
            core.peerCapabilities = richPeer;
        });
        return session;
    };
    std::shared_ptr<sessiontest::RecordingOwner> ownerA, ownerB;
    auto sender = makeSession("machine-a", "machine-b", ownerA);
    auto receiver = makeSession("machine-b", "machine-a", ownerB);
    // The accepted channel's handler holds a reference to this, so it is declared before the
    // loopback and outlives it.
    testing::Condition arrived;
    {
        nettest::PinnedLoopback loopback(2);
        std::mutex acceptedMutex;
        // Keeps the accepted channel alive after the listen callback returns, and lets the end of
        // the test cancel it. The mutex is needed because the callback can run on another thread.
        std::shared_ptr<ControlChannel> accepted;
        std::weak_ptr<PeerSession> weakReceiver = receiver;
        const uint16_t port =
            loopback.listen([&](const SessionPurposeHeader&, std::shared_ptr<platform::Connection> connection,
                                std::shared_ptr<platform::DispatchQueue> queue) {
                auto channel = ControlChannel::make(connection, queue);
                // The weak pointer keeps the handler from extending the receiver's life. Once the
                // session is gone a message is dropped, but the waiting test is still woken.
                channel->startAdopted([weakReceiver, &arrived](const ControlMessage& message) {
                    if (auto session = weakReceiver.lock())
                        TopicRig::deliver(*session, message);
                    arrived.notify();
                });
                std::lock_guard lock(acceptedMutex);
                accepted = channel;
            });
        auto channel = ControlChannel::make(loopback.dial(port), loopback.queues());
        channel->start([](const ControlMessage&) {});
        // The listen callback is handed a purpose header, so the purpose goes out before the
        // bundle.
        channel->sendPurpose(SessionPurpose::control, 1);
        // Only the sender's core is given a channel. The receiver has none of its own and gets its
        // messages from the accepted end's handler.
        sender->withLock([&](PeerSession::Core& core) { core.control = channel; });

        auto bundle = textBundle(std::string(1024, 'x'), "<p>x</p>");
        EXPECT_TRUE(sender->sendClipboardBundle(11, bundle, route(Route::Kind::inlineMessage, bundle),
                                                ClipboardDirection::twoWay, std::nullopt));
        // Waits on the delivery itself and not merely on a wake-up, as the message arrives on
        // another thread.
        EXPECT_TRUE(arrived.waitFor([&] { return !ownerB->delivered().empty(); }));
        auto delivered = ownerB->delivered();
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0].first, "machine-a");
        auto* message = delivered[0].second.as<control::ClipboardBundle>();
        ASSERT_TRUE(message);
        EXPECT_EQ(message->sequence, 11u);
        ASSERT_EQ(message->representations.size(), 2u);
        EXPECT_EQ(message->representations[0].data, Bytes(1024, 'x'));
        // The mark counts inbound bundles alone: sending number 11 leaves the sender at 0, while
        // the receiver moves to 11.
        EXPECT_EQ(
            sender->withLock([](PeerSession::Core& core) { return core.latestInboundClipboardSequence; }),
            0u);
        EXPECT_EQ(
            receiver->withLock([](PeerSession::Core& core) { return core.latestInboundClipboardSequence; }),
            11u);

        // Both ends of the connection are cancelled before the loopback shuts down, and all of
        // this precedes the shutdown of the sessions' own queues.
        channel->cancel();
        std::lock_guard lock(acceptedMutex);
        if (accepted)
            accepted->cancel();
        loopback.shutDown();
    }
    // The sessions and their owners hold the pool too, and a tick still running holds its session:
    // the pool's threads are joined here, before the sessions go, not by whoever lets go last.
    sessionQueues->shutDown();
    sender.reset();
    receiver.reset();
}

}  // namespace
}  // namespace ferrovel
