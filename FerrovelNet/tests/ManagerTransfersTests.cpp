// The manager's clipboard broadcasts, file batches, clipboard offers and pulls and notch drops: which
// sessions each request reaches, what it sends and what it logs (sessions on fake connections).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "FerrovelCore/Clipboard/ClipboardUTI.h"
#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Channels/BulkChannel.h"
#include "FerrovelNet/tests/ManagerTestSupport.h"
#include "FerrovelNet/tests/PeerSessionProbe.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel {
namespace {

using Labels = std::vector<std::string>;
using platform::LogLevel;
using sessiontest::loggedAt;
namespace caps = CapabilityFlags;

// A peer with only one of these two flags is a negative case below: text broadcasts and offers
// need just the clipboard flag, while the poll-rate check needs both.
constexpr uint64_t clipboardAndBulk = caps::clipboard | caps::bulk;

// Every test gets its own manager whose queues are driven by hand, so queued work waits until a
// test or TearDown runs it. What a test reads right after a call is therefore what that call did
// directly.
class ManagerTransferRequests : public ::testing::Test {
protected:
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    // The manager's own ID matters where IDs are compared: "machine-m" sorts before "machine-r",
    // which decides whether bit 63 is set in the operation IDs made here.
    std::shared_ptr<PeerSessionManager> manager =
        managertest::makeManager("machine-m", queues, std::make_shared<testsupport::FakeNetwork>());
    testsupport::TemporaryFolder folder;
    // Holds one entry for each peer made with `bulk`, in the order they were made, so index 0 is
    // the first bulk peer and not the first peer of the test.
    std::vector<std::shared_ptr<testsupport::FakeConnection>> bulkConnections;

    // Stopping a session can queue more work. Draining the queues here runs it while the manager,
    // the folder and the connections still exist, since fixture members are destroyed only after
    // TearDown.
    void TearDown() override {
        for (auto& session : manager->registeredSessions())
            session->stop(false, false);
        queues->runUntilIdle();
    }

    // An established session of `peer` in `role`, advertising `flags`; with `bulk`, a bulk channel
    // over a fake connection (its records are read back from bulkConnections).
    managertest::ChannelSession peer(const std::string& id, uint64_t flags,
                                     DeviceRole role = DeviceRole::host, bool bulk = false,
                                     PeerSessionPhase phase = PeerSessionPhase::session) {
        auto made = managertest::ChannelSession::make(manager, id, flags, role);
        std::shared_ptr<BulkChannel> channel;
        if (bulk) {
            auto connection = std::make_shared<testsupport::FakeConnection>();
            bulkConnections.push_back(connection);
            channel = BulkChannel::make(connection, made.session->controlQueue());
            // The handler ignores records, so nothing read from the connection reaches the
            // session. A test that needs incoming records hands them to handleBulkRecord itself.
            channel->startAdopted([](const BulkRecord&) {});
        }
        // The state a handshake would leave is written straight into the core, under the session's
        // lock. Without `bulk` the channel stays null even if `flags` advertises bulk, and that is
        // how tests build a peer that claims the capability but has no channel.
        made.session->withLock([&](PeerSession::Core& core) {
            core.phase = phase;
            core.peerID = id;
            core.link = LinkState::inputReady;
            core.bulk.channel = channel;
        });
        return made;
    }

    // `name` may contain folders, as in "out/a.txt", because the parents are created first. The
    // stream is a temporary that closes at the end of its statement, so the file has its full size
    // on disk before the path is returned.
    std::filesystem::path writeFile(const std::string& name, size_t bytes) {
        auto path = folder.path() / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
        return path;
    }
};

TEST_F(ManagerTransferRequests, ClipboardTextReachesOnlyEligiblePeersAndNeverConcealedOrOversize) {
    // The role is this manager's side of the session, not the peer's. One-way text therefore goes
    // out on the session made with the host role and stays off the one made with the client role.
    auto host = peer("machine-h", caps::clipboard, DeviceRole::host);
    auto client = peer("machine-c", caps::clipboard, DeviceRole::client);
    auto mute = peer("machine-x", caps::bulk, DeviceRole::host);
    auto pairing = peer("machine-p", caps::clipboard, DeviceRole::host, false, PeerSessionPhase::pairing);
    // Reading takes the labels away, so each call shows only what was sent since the call before.
    // The order is host, client, mute, pairing.
    auto sent = [&] {
        return std::vector<Labels>{host.takeSentLabels(), client.takeSentLabels(), mute.takeSentLabels(),
                                   pairing.takeSentLabels()};
    };
    const Labels update{"clipboardUpdate"};
    const Bytes text{'h', 'i'};

    // Two peers must stay silent in both directions for different reasons: "machine-x" lacks the
    // clipboard flag, and "machine-p" has it but is still in the pairing phase.
    manager->broadcastClipboard(ClipboardUTI::plainText, text, false, ClipboardDirection::oneWay);
    EXPECT_EQ(sent(), (std::vector<Labels>{update, {}, {}, {}})) << "one-way sends only from the host side";
    manager->broadcastClipboard(ClipboardUTI::plainText, text, false, ClipboardDirection::twoWay);
    EXPECT_EQ(sent(), (std::vector<Labels>{update, update, {}, {}}));
    {
        platform::LogCapture log;
        // The third argument marks the payload as concealed. Two peers are eligible for this text,
        // so the refusal comes from the mark alone, and it leaves an error in the log instead of
        // passing unnoticed.
        manager->broadcastClipboard(ClipboardUTI::plainText, text, true, ClipboardDirection::twoWay);
        EXPECT_TRUE(loggedAt(log, LogLevel::error,
                             "broadcastClipboard: refusing to transmit a concealed payload — fail closed"));
        manager->broadcastClipboard(ClipboardUTI::plainText, Bytes(5000, 'a'), false,
                                    ClipboardDirection::twoWay);
        // Each line adds 0 or 1 to the count. The host and client sessions each log their own
        // failure, which makes 2, while the peer without the flag and the pairing peer add
        // nothing.
        size_t oversize = 0;
        for (const auto& line : log.lines())
            oversize += line.find("clipboard text not sent: 5000 bytes do not fit one control frame") !=
                        std::string::npos;
        EXPECT_EQ(oversize, 2u) << "one line per eligible peer";
    }
    EXPECT_EQ(sent(), (std::vector<Labels>{{}, {}, {}, {}}));
    // Both at() and std::get throw when the message is absent or of another kind, so a missing
    // update fails the test instead of reading past the end.
    auto sentUpdate = [&] {
        manager->broadcastClipboard(ClipboardUTI::plainText, text, false, ClipboardDirection::twoWay);
        auto messages = host.takeSent();
        return std::get<control::ClipboardUpdate>(messages.at(0).payload);
    };
    auto message = sentUpdate();
    EXPECT_EQ(message.uti, "public.utf8-plain-text");
    EXPECT_EQ(message.data, text);
    EXPECT_FALSE(message.concealed);
}

// Each peer misses one condition: the first has the host role but no bulk, and the second has both
// flags but the client role. Under one-way neither counts. Under two-way the role no longer
// matters and the second peer turns the answer to true.
TEST_F(ManagerTransferRequests, AnEligiblePeerForThePollRateNeedsBulk) {
    EXPECT_FALSE(manager->hasAnyOutboundClipboardEligiblePeer(ClipboardDirection::twoWay)) << "no sessions";
    auto clipboardOnly = peer("machine-b", caps::clipboard, DeviceRole::host);
    EXPECT_FALSE(manager->hasAnyOutboundClipboardEligiblePeer(ClipboardDirection::twoWay));
    auto client = peer("machine-c", clipboardAndBulk, DeviceRole::client);
    EXPECT_FALSE(manager->hasAnyOutboundClipboardEligiblePeer(ClipboardDirection::oneWay));
    EXPECT_TRUE(manager->hasAnyOutboundClipboardEligiblePeer(ClipboardDirection::twoWay));
}

TEST_F(ManagerTransferRequests, OffersGoToEligiblePeersAndAnOfferTooLargeForAFrameIsLoggedPerPeer) {
    auto host = peer("machine-h", caps::clipboard, DeviceRole::host);
    auto client = peer("machine-c", caps::clipboard, DeviceRole::client);
    // Two-way makes both peers eligible, so only the empty list can hold the offer back. The
    // client is not read here, but an offer sent to it would still show up in its next read.
    manager->broadcastClipboardOffer(7, {}, ClipboardDirection::twoWay);
    EXPECT_EQ(host.takeSentLabels(), Labels{}) << "an empty offer was sent";
    manager->broadcastClipboardOffer(7, {WireClipboardFileMeta{"a.txt", "public.plain-text", 3}},
                                     ClipboardDirection::oneWay);
    EXPECT_EQ(host.takeSentLabels(), Labels{"clipboardOffer"});
    EXPECT_EQ(client.takeSentLabels(), Labels{});

    // The names alone take 200 × 60 = 12,000 bytes, well beyond the 5,000 bytes of text that
    // already do not fit one control frame.
    std::vector<WireClipboardFileMeta> many(200,
                                            WireClipboardFileMeta{std::string(60, 'n'), "public.data", 1});
    platform::LogCapture log;
    // An offer that is too large is dropped whole. It is not cut down to the files that would fit,
    // so neither peer receives a shorter list.
    manager->broadcastClipboardOffer(8, many, ClipboardDirection::twoWay);
    EXPECT_TRUE(
        loggedAt(log, LogLevel::error, "clipboard offer not sent: 200 files do not fit one control frame"));
    EXPECT_EQ(host.takeSentLabels(), Labels{});
    EXPECT_EQ(client.takeSentLabels(), Labels{});
}

TEST_F(ManagerTransferRequests, APullIsAskedOnceUntilClearedAndOnlyByTheSideAllowedToTakeIt) {
    auto client = peer("machine-c", caps::clipboard, DeviceRole::client);
    auto host = peer("machine-h", caps::clipboard, DeviceRole::host);
    // The first two arguments name the offer and the file in it, the third is the byte offset to
    // start from. Without a session for the peer there is nobody to ask and the result is false.
    EXPECT_FALSE(manager->requestOfferedFile(5, 0, 0, "nobody"));
    EXPECT_TRUE(manager->requestOfferedFile(5, 0, 0, "machine-c"));
    // True means that the pull is under way, not that a message went out: the repeat also returns
    // true, yet one request is sent for the two calls.
    EXPECT_TRUE(manager->requestOfferedFile(5, 0, 0, "machine-c"));
    EXPECT_EQ(client.takeSentLabels(), Labels{"clipboardRequest"});
    // Clearing forgets the pending pull, which lets the same file be asked for again. The new
    // offset of 250 then travels in the request unchanged.
    manager->clearPendingClipboardPull(5, 0, "machine-c");
    EXPECT_TRUE(manager->requestOfferedFile(5, 0, 250, "machine-c"));
    auto again = client.takeSent();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(std::get<control::ClipboardRequest>(again[0].payload).offset, 250u);

    // One-way: the host gives, it never pulls.
    manager->callbacks().clipboardDirectionProvider.set([] { return ClipboardDirection::oneWay; });
    EXPECT_FALSE(manager->requestOfferedFile(6, 0, 0, "machine-h"));
    EXPECT_EQ(host.takeSentLabels(), Labels{});
    EXPECT_TRUE(manager->requestOfferedFile(6, 0, 0, "machine-c"));
    // The next call asks for file 1 because file 0 of offer 6 is still pending, and a pending pull
    // answers true. A file not asked for before shows the effect of the phase alone.
    client.session->withLock([](PeerSession::Core& core) { core.phase = PeerSessionPhase::pairing; });
    EXPECT_FALSE(manager->requestOfferedFile(6, 1, 0, "machine-c")) << "not established";
}

// The first 1,000 bytes of a pulled file arrive, then the pull is given up; asking again from offset 0
// asks for the rest only, and a fresh offer still starts at 0.
TEST_F(ManagerTransferRequests, APullAskedAgainFromZeroResumesAfterTheBytesAlreadyReceived) {
    const auto pulls = folder.path() / "pulls";
    const auto root = folder.path() / "received";
    // The paths are captured by value because the manager keeps these callbacks after the test
    // body has ended, when TearDown stops the sessions and the locals are gone.
    manager->callbacks().clipboardPullRoot.set([pulls] { return pulls; });
    manager->callbacks().receiveBulkRoot.set([root] { return root; });
    auto client = peer("machine-c", clipboardAndBulk, DeviceRole::client, true);
    // Takes everything sent since the last call and keeps only the offsets of clipboard requests,
    // so other control messages cannot disturb the comparison.
    auto requestedOffsets = [&] {
        std::vector<uint64_t> offsets;
        for (const auto& message : client.takeSent())
            if (const auto* request = std::get_if<control::ClipboardRequest>(&message.payload))
                offsets.push_back(request->offset);
        return offsets;
    };

    ASSERT_TRUE(manager->requestOfferedFile(5, 0, 0, "machine-c"));
    EXPECT_EQ(requestedOffsets(), std::vector<uint64_t>{0});
    // The 77 ties the chunk below to this start record. The closing 5 and 0 match the offer and
    // file of the pull above, so the received bytes count towards that pull.
    client.session->handleBulkRecord(
        BulkStart{77, 76, 1, 0, "clip.bin", "public.data", 5000, BulkOrigin::clipboard, 5, 0}, nullptr);
    client.session->handleBulkRecord(BulkChunk{77, 0, Bytes(1000, 'c')}, nullptr);
    // Work queued by the two records has to run before the pull is cleared, so that the next
    // request can know about the 1,000 bytes.
    queues->runUntilIdle();
    manager->clearPendingClipboardPull(5, 0, "machine-c");

    // The caller passes 0, but the chunk covered bytes 0 to 999, so the request goes out with
    // 1000. The count belongs to one offer: file 0 of offer 6 has the same index and still starts
    // at 0.
    ASSERT_TRUE(manager->requestOfferedFile(5, 0, 0, "machine-c"));
    EXPECT_EQ(requestedOffsets(), std::vector<uint64_t>{1000});
    ASSERT_TRUE(manager->requestOfferedFile(6, 0, 0, "machine-c"));
    EXPECT_EQ(requestedOffsets(), std::vector<uint64_t>{0}) << "another offer's file resumed";
}

TEST_F(ManagerTransferRequests, FileBatchesAreRefusedWithTheirLinesBeforeAnyWalkAndAnEmptyFolderSaysNothing) {
    auto file = writeFile("out/a.txt", 10);
    std::filesystem::create_directories(folder.path() / "empty");
    // This peer advertises bulk but gets no channel, so the refusal below is due to the missing
    // channel and not to the flags.
    auto noBulk = peer("machine-n", caps::clipboard | caps::bulk, DeviceRole::host, false);
    auto ready = peer("machine-r", clipboardAndBulk, DeviceRole::host, true);

    platform::LogCapture log;
    EXPECT_FALSE(manager->sendFiles({file}, BulkOrigin::drag, "nobody"));
    // Sending the empty folder shows that the channel check comes before the walk. A walk first
    // would find nothing and log nothing, as happens for "machine-r" below, and the refusal line
    // would be absent.
    EXPECT_FALSE(manager->sendFiles({folder.path() / "empty"}, BulkOrigin::drag, "machine-n"));
    EXPECT_TRUE(loggedAt(log, LogLevel::notice, "sendFiles refused (no bulk capability/channel)"));
    // The file and the channel are both usable here. Only the origin stands in the way, because
    // this peer does not advertise nativeDragHandoffV1.
    EXPECT_FALSE(manager->sendFiles({file}, BulkOrigin::nativeDragRepresentation, "machine-r"));
    EXPECT_TRUE(loggedAt(log, LogLevel::notice,
                         "sendFiles refused (peer does not know the native drag representation origin)"));
    auto before = log.lines().size();
    EXPECT_FALSE(manager->sendFiles({folder.path() / "empty"}, BulkOrigin::drag, "machine-r"));
    EXPECT_EQ(log.lines().size(), before) << "an enumeration that yields nothing logged";

    auto handle = manager->sendFiles({file}, BulkOrigin::drag, "machine-r");
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->key.peerID, "machine-r");
    EXPECT_EQ(handle->fileCount, 1);
    EXPECT_EQ(handle->bytesTotal, 10u);

    // The same offered file asked twice while its batch is recorded is served once.
    manager->sendOfferedFile(file, 9, 0, 0, "machine-r");
    EXPECT_FALSE(loggedAt(log, LogLevel::notice, "duplicate clipboard pull"));
    // No queue is run between the two asks, so the first batch is still on record when the same
    // offer, file and offset come again.
    manager->sendOfferedFile(file, 9, 0, 0, "machine-r");
    EXPECT_TRUE(loggedAt(log, LogLevel::notice,
                         "sendFiles refused (duplicate clipboard pull or bulk channel replaced)"));
}

TEST_F(ManagerTransferRequests, ASecondClipboardBatchCancelsTheFirstOnBothMacsAndIDsStepByOne) {
    auto file = writeFile("clip.txt", 4);
    auto ready = peer("machine-r", clipboardAndBulk, DeviceRole::host, true);
    std::vector<uint64_t> canceled;
    manager->callbacks().onBulkCanceled.set([&](const std::string&, uint64_t id) { canceled.push_back(id); });
    auto first = manager->sendFiles({file}, BulkOrigin::clipboard, "machine-r");
    // The second batch must add exactly one write, the cancel record for the first. Its own file
    // data adds none at this point because the queues have not been run.
    auto writesBefore = bulkConnections.at(0)->sends.size();
    auto second = manager->sendFiles({file}, BulkOrigin::clipboard, "machine-r");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(bulkConnections.at(0)->sends.size(), writesBefore + 1) << "no cancel record was written";
    EXPECT_EQ(canceled, std::vector<uint64_t>{first->key.operationID});
    // The session also remembers the canceled ID in its core, in addition to writing the record
    // and telling the callback.
    EXPECT_TRUE(ready.session->withLock(
        [&](PeerSession::Core& core) { return core.canceledBulkIDs.contains(first->key.operationID); }));

    // Every kind of ID comes from one counter per link; "machine-r" sorts after "machine-m", so bit 63
    // is clear here and set on the peer's end.
    auto transfer = manager->allocateDragTransferID("machine-r");
    auto notch = manager->sendNotchDropPayload(WireNotchDropKind::text, Bytes{'a'}, "machine-r");
    ASSERT_TRUE(transfer && !notch) << "a peer without notchDrop got a payload";
    // A drag transfer takes the number right after the second batch, so batches and drags share
    // one counter. Because the two ends of a link differ in bit 63, their separate counters cannot
    // produce the same ID.
    EXPECT_EQ(*transfer, second->key.operationID + 1);
    EXPECT_EQ(*transfer >> 63, 0u);
    EXPECT_EQ(PeerSession::bulkSideBit("machine-r", "machine-m"), PeerSessionCore::sideBitValue);
    EXPECT_FALSE(manager->allocateDragTransferID("nobody"));
}

TEST_F(ManagerTransferRequests, NotchDropsAreCheckedForSizeFrameAndCapability) {
    auto notchPeer = peer("machine-n", caps::notchDrop, DeviceRole::client);
    auto bulkNotch = peer("machine-b", caps::notchDrop | caps::bulk, DeviceRole::client, true);
    // The second argument asks whether the drop needs bulk. The notchDrop flag is enough when it
    // is false; when it is true the peer must also have bulk.
    EXPECT_TRUE(manager->canSendNotchDrop("machine-n", false));
    EXPECT_FALSE(manager->canSendNotchDrop("machine-n", true));
    EXPECT_TRUE(manager->canSendNotchDrop("machine-b", true));
    EXPECT_FALSE(manager->canSendNotchDrop("nobody", false));

    platform::LogCapture log;
    // This is one byte more than 262,144 (256 × 1,024) and is refused without a log line. The
    // 5,000 bytes below pass that limit but not the size of one control frame, and that refusal is
    // logged.
    EXPECT_FALSE(manager->sendNotchDropPayload(WireNotchDropKind::text, Bytes(262'145, 'a'), "machine-n"));
    EXPECT_TRUE(log.lines().empty()) << "an over-limit payload was logged";
    EXPECT_FALSE(manager->sendNotchDropPayload(WireNotchDropKind::text, Bytes(5000, 'a'), "machine-n"));
    EXPECT_TRUE(
        loggedAt(log, LogLevel::error, "notch drop refused: 5000 bytes do not fit one control frame"));
    EXPECT_EQ(notchPeer.takeSentLabels(), Labels{});

    auto key = manager->sendNotchDropPayload(WireNotchDropKind::links, Bytes{'u'}, "machine-n");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->peerID, "machine-n");
    // The receipt carries the operation ID of the payload, which is how the two are matched.
    // Messages are read back in sending order, so the payload is at index 0 and the receipt at
    // index 1.
    manager->sendNotchDropReceipt(key->operationID, WireNotchDropReceipt::copied, "machine-n");
    auto messages = notchPeer.takeSent();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(std::get<control::NotchDropPayload>(messages[0].payload).operationID, key->operationID);
    EXPECT_EQ(std::get<control::NotchDropReceipt>(messages[1].payload).status, WireNotchDropReceipt::copied);
}

TEST_F(ManagerTransferRequests, ANativeDragRepresentationReportsEveryRefusalThroughItsCompletion) {
    auto file = writeFile("drag.bin", 8);
    // Each peer leads to one failure: the first has the drag flag but no channel, the second a
    // channel but no drag flag. The third has both, so only a source file that cannot be read can
    // fail there.
    auto noBulk = peer("machine-n", caps::bulk | caps::nativeDragHandoffV1, DeviceRole::host, false);
    auto plain = peer("machine-p", caps::bulk, DeviceRole::host, true);
    auto capable = peer("machine-c", caps::bulk | caps::nativeDragHandoffV1, DeviceRole::host, true);
    std::vector<std::optional<NativeDragBulkSendFailure>> outcomes;
    auto completion = [&](std::optional<NativeDragBulkSendFailure> failure) { outcomes.push_back(failure); };
    // The return value tells whether the completion is used, not whether the send worked. False
    // means no session and no completion; the later calls return true and report their failure
    // through it.
    EXPECT_FALSE(manager->sendNativeDragRepresentation(file, 1, 8, Bytes(32, 0), "nobody", {}, completion));
    EXPECT_TRUE(outcomes.empty()) << "the completion ran without a session";
    EXPECT_TRUE(manager->sendNativeDragRepresentation(file, 2, 8, Bytes(32, 0), "machine-n", {}, completion));
    EXPECT_TRUE(manager->sendNativeDragRepresentation(file, 3, 8, Bytes(32, 0), "machine-p", {}, completion));
    EXPECT_TRUE(manager->sendNativeDragRepresentation(folder.path() / "missing", 4, 8, Bytes(32, 0),
                                                      "machine-c", {}, completion));
    using F = NativeDragBulkSendFailure;
    // The failures stand in call order and are present without running a queue, so these refusals
    // are reported before the call returns.
    EXPECT_EQ(outcomes,
              (std::vector<std::optional<F>>{F::noBulkChannel, F::peerNotCapable, F::unreadableSource}));

    manager->setNativeDragProxyLive(true, "machine-c");
    EXPECT_TRUE(
        capable.session->withLock([](PeerSession::Core& core) { return core.dragGuard.proxyDragLive; }));
}

}  // namespace
}  // namespace ferrovel
