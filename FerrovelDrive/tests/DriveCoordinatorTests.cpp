/*
 * Puts a DriveCoordinator through channel events, delivered manifests and a clock moved by hand,
 * and checks what its owner can see: the store's listings, the peer summaries, the change callback
 * and the trace. CoordinatorRig wires it to a recording port, so a test reads what was sent and
 * plays the peer's answers. A peer must be announced with peerDriveChannelReady before a manifest
 * can be delivered to it. Retries and deadlines move only when a test advances the rig's queues.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelDrive/Client/DriveCoordinator.h"
#include "FerrovelDrive/tests/DriveServingTestSupport.h"
#include "FerrovelDrive/tests/RecordingDrivePort.h"
#include "FerrovelDriveMountKit/tests/DriveStoreTestSupport.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/TraceCapture.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace drivecoordinatortest {

using ferrovel::nanoseconds::second;

const UUID shareOne = *UUID::parse("11111111-0000-4000-8000-000000000001");
const UUID shareTwo = *UUID::parse("22222222-0000-4000-8000-000000000002");

DriveManifestShare manifestShare(const UUID& id, const std::string& name) {
    return DriveManifestShare{id, name, false, {1000, 500, 40, 20, 1'048'576, 1'048'576}};
}

struct CoordinatorRig {
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>();
    std::shared_ptr<testing::ManualServingExecutor> executor =
        std::make_shared<testing::ManualServingExecutor>();
    std::shared_ptr<testing::RecordingPort> port = std::make_shared<testing::RecordingPort>();
    std::shared_ptr<DriveCoordinator> coordinator;
    int changes = 0;

    CoordinatorRig() {
        coordinator = DriveCoordinator::make(port, {"mac-self", "This Mac", 2 * second}, std::nullopt,
                                             {queues, queues->clock(), executor});
        coordinator->setPeersChangedHandler([this] { ++changes; });
    }
    // The change handler holds a plain pointer to the rig, so the coordinator is stopped here,
    // before the members go. It is null when a test has already reset it, as the last test does.
    ~CoordinatorRig() {
        if (coordinator)
            coordinator->stop();
    }

    void manifest(const std::string& peer, uint64_t generation, const std::string& device,
                  std::vector<DriveManifestShare> shares = {}) {
        // ASSERT leaves only this helper, not the test that called it: with an unattached peer the
        // test is marked failed but runs on with the old state.
        ASSERT_TRUE(port->deliver(peer, DriveManifest{generation, device, std::move(shares)}))
            << peer << " is not attached";
    }
    size_t manifestRequestsTo(const std::string& peer) const {
        // Only requests with generation 0 count, the form that the first request and its retries
        // take.
        size_t n = 0;
        for (const auto& message : port->sentTo(peer))
            if (const auto* request = message.as<DriveManifestRequest>())
                n += request->generation == 0;
        return n;
    }
    CoordinatedDriveStore& store() { return *coordinator->store(); }
    // Reads one page of at most 100 entries and follows no cursor, so a test directory must stay
    // within that to be compared whole. The names keep the store's order.
    std::vector<std::string> listing(DriveNodeID directory) {
        std::vector<std::string> names;
        for (const auto& entry : store().enumerate(directory, std::nullopt, 100).entries)
            names.push_back(entry.name);
        return names;
    }
    std::vector<std::string> devices() { return listing(store().root()); }
    std::vector<std::string> sharesOf(const std::string& device) {
        return listing(store().lookup(device, store().root()).id);
    }
};

TEST(DriveDisplayNameCollision, AddsTheFirstFreeNumber) {
    struct Row {
        std::set<std::string> taken;
        std::string expected;
    };
    // The lowest free number wins, not the one after the highest: with "Studio" and "Studio 3"
    // taken the answer is "Studio 2". A name that is itself free comes back unchanged.
    const std::vector<Row> rows = {
        {{}, "Studio"},
        {{"Studio"}, "Studio 2"},
        {{"Studio", "Studio 2"}, "Studio 3"},
        {{"Studio", "Studio 3"}, "Studio 2"},
        {{"Studio 2"}, "Studio"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(DriveDisplayNameCollision::disambiguate("Studio", row.taken), row.expected);
    EXPECT_EQ(DriveDisplayNameCollision::disambiguate("", {""}), " 2");
}

TEST(DriveCoordinator, NamesTwoPeersOfOneNameApartAndGivesTheNameBackWhenTheFirstLeaves) {
    CoordinatorRig rig;
    rig.coordinator->peerDriveChannelReady("peer-b");
    rig.coordinator->peerDriveChannelReady("peer-a");
    rig.manifest("peer-b", 1, "Studio");
    rig.manifest("peer-a", 1, "Studio");
    EXPECT_EQ(rig.devices(), (std::vector<std::string>{"Studio", "Studio 2"}));
    rig.manifest("peer-b", 2, "Studio");
    EXPECT_EQ(rig.coordinator->peerSummaries().at(0).peerID, "peer-b") << "a newer manifest keeps its name";

    // Freeing a name renames nobody at once. peer-a stays "Studio 2" until its next manifest, when
    // the name is chosen again and "Studio" is free.
    rig.coordinator->peerDriveChannelLost("peer-b");
    EXPECT_EQ(rig.devices(), std::vector<std::string>{"Studio 2"});
    rig.manifest("peer-a", 2, "Studio");
    EXPECT_EQ(rig.devices(), std::vector<std::string>{"Studio"});

    // A name at the component limit is shortened to make room for its number.
    const std::string longName(255, 'x');
    rig.coordinator->peerDriveChannelReady("peer-c");
    rig.coordinator->peerDriveChannelReady("peer-d");
    rig.manifest("peer-c", 1, longName);
    rig.manifest("peer-d", 1, longName);
    const auto summaries = rig.coordinator->peerSummaries();
    std::set<std::string> names;
    for (const auto& summary : summaries)
        names.insert(summary.deviceName);
    // The second long name gives up two characters for the space and the digit: 253 + 2 = 255.
    EXPECT_EQ(names, (std::set<std::string>{"Studio", longName, std::string(253, 'x') + " 2"}));
}

TEST(DriveCoordinator, MakesPeerNamesValidDirectoryNamesAndShowsTheManifestsOwnInTheSummary) {
    CoordinatorRig rig;
    rig.coordinator->peerDriveChannelReady("peer-1");
    struct Row {
        std::string device;
        std::string shown;
    };
    // Slashes and control characters drop out and outer blanks are trimmed, while an empty,
    // dotted, overlong or badly encoded name becomes "Mac"; the 300-byte one is replaced, not cut.
    // "Stu\x01" and "dio" are two literals because a hex escape takes in every hex digit after it,
    // and d is one.
    const std::vector<Row> rows = {
        {"", "Mac"},
        {"..", "Mac"},
        {".", "Mac"},
        {"a/b", "ab"},
        {std::string(300, 'n'), "Mac"},
        {"Stu\x01"
         "dio",
         "Studio"},
        {"  Lab\t", "Lab"},
        {"bad \xFF", "Mac"},
    };
    uint64_t generation = 0;
    for (const auto& row : rows) {
        rig.manifest("peer-1", ++generation, row.device);
        EXPECT_EQ(rig.devices(), std::vector<std::string>{row.shown}) << row.device;
    }

    // The explicit length 3 keeps the zero byte inside the last name. The empty, ".." and 300-byte
    // names all fall back to "Share" and are numbered apart; "a/b" and "a\0b" both become "ab", so
    // one of them gets a number too.
    const std::vector<std::string> shareNames = {
        "", "..", "a/b", std::string(300, 's'), "Pro\x7Fjects", std::string("a\0b", 3)};
    std::vector<DriveManifestShare> shares;
    for (size_t i = 0; i < shareNames.size(); ++i) {
        UUID id = shareOne;
        id.bytes[15] = static_cast<uint8_t>(i);
        shares.push_back(manifestShare(id, shareNames[i]));
    }
    rig.manifest("peer-1", ++generation, "Office", shares);
    // Share directories in the store's own scalar order.
    EXPECT_EQ(rig.sharesOf("Office"),
              (std::vector<std::string>{"Projects", "Share", "Share 2", "Share 3", "ab", "ab 2"}));
    const auto summaries = rig.coordinator->peerSummaries();
    ASSERT_EQ(summaries.size(), 1u);
    ASSERT_EQ(summaries[0].shares.size(), shares.size());
    for (size_t i = 0; i < shares.size(); ++i)
        EXPECT_EQ(summaries[0].shares[i].name, shares[i].displayName) << "kept as the peer sent it";
}

TEST(DriveCoordinator, AsksASilentPeerSixTimesAndThenGivesUp) {
    CoordinatorRig rig;
    testsupport::TraceCapture trace;
    rig.coordinator->peerDriveChannelReady("peer-1");
    std::vector<size_t> asked;
    asked.push_back(rig.manifestRequestsTo("peer-1"));
    // Entry s of the list is the count after s seconds: one request at once, then one more at 2,
    // 4, 6, 8 and 10 s, which makes six, and none after that.
    for (int s = 1; s <= 14; ++s) {
        rig.queues->advance(second);
        asked.push_back(rig.manifestRequestsTo("peer-1"));
    }
    EXPECT_EQ(asked, (std::vector<size_t>{1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 6, 6, 6}));
    const auto lines = trace.messages("drive");
    EXPECT_TRUE(trace.has("drive: manifest peer=peer-1 \u2014 no reply, retry 5"));
    const std::string giveUp =
        "manifest peer=peer-1 \u2014 no reply after 5 retries, giving up until the channel bounces";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), giveUp), 1);

    // The 12 s line comes after the last request at 10 s, not before.
    CoordinatorRig timing;
    testsupport::TraceCapture timed;
    timing.coordinator->peerDriveChannelReady("peer-1");
    // One nanosecond short of 12 s. This rig has its own clock, so the first one stays at 14 s and
    // can go on below.
    timing.queues->advance(12 * second - 1);
    EXPECT_FALSE(timed.has(giveUp));
    timing.queues->advance(1);
    EXPECT_TRUE(timed.has(giveUp));

    // The channel coming up again starts over.
    rig.coordinator->peerDriveChannelReady("peer-1");
    // One request goes out at once and one after 2 s, on top of the earlier six.
    rig.queues->advance(2 * second);
    EXPECT_EQ(rig.manifestRequestsTo("peer-1"), 8u);
}

TEST(DriveCoordinator, AcceptsOnlyNewerGenerationsUntilTheChannelBounces) {
    CoordinatorRig rig;
    rig.coordinator->peerDriveChannelReady("peer-1");
    rig.manifest("peer-1", 3, "Office");
    rig.queues->advance(20 * second);
    EXPECT_EQ(rig.manifestRequestsTo("peer-1"), 1u) << "a manifest stops the retries";

    testsupport::TraceCapture trace;
    const int before = rig.changes;
    rig.manifest("peer-1", 3, "Renamed");
    EXPECT_EQ(rig.devices(), std::vector<std::string>{"Office"});
    EXPECT_TRUE(trace.has("drive: manifest peer=peer-1 gen=3 <= known gen=3 \u2014 ignored"));
    EXPECT_EQ(rig.changes, before + 1) << "an ignored manifest still tells the owner";

    // A second ready, with no loss in between, is enough to forget generation 3, so the same
    // number is accepted again.
    rig.coordinator->peerDriveChannelReady("peer-1");
    rig.manifest("peer-1", 3, "Renamed");
    EXPECT_EQ(rig.devices(), std::vector<std::string>{"Renamed"});

    rig.coordinator->peerDriveChannelLost("peer-1");
    EXPECT_TRUE(rig.devices().empty());
    rig.coordinator->peerDriveChannelReady("peer-1");
    // Zero is a real generation, not a mark for "none known": the first is accepted because there
    // is no record, the second ignored because 0 <= 0.
    rig.manifest("peer-1", 0, "Zero");
    EXPECT_EQ(rig.devices(), std::vector<std::string>{"Zero"}) << "generation 0 without a record";
    rig.manifest("peer-1", 0, "Again");
    EXPECT_EQ(rig.devices(), std::vector<std::string>{"Zero"});
}

TEST(DriveCoordinator, AManifestWithoutAMultiplexerShowsThePeerWithoutSharesUntilTheNextChannel) {
    CoordinatorRig rig;
    rig.coordinator->peerDriveChannelReady("peer-1");
    const auto late = rig.port->handler("peer-1");
    ASSERT_TRUE(late);
    rig.coordinator->peerDriveChannelLost("peer-1");
    ASSERT_FALSE(rig.port->handler("peer-1"));

    // Already on its way when the channel went down.
    (*late)("peer-1", DriveMessage(DriveManifest{4, "Office", {manifestShare(shareOne, "Projects")}}));
    EXPECT_EQ(rig.devices(), std::vector<std::string>{"Office"});
    // The device shows at once, but its share directory has no channel to be bound to. The summary
    // lists the share anyway, as the manifest gave it.
    EXPECT_TRUE(rig.sharesOf("Office").empty());
    ASSERT_EQ(rig.coordinator->peerSummaries().size(), 1u);
    EXPECT_EQ(rig.coordinator->peerSummaries()[0].shares,
              (std::vector<DriveCoordinator::ShareSummary>{{shareOne, "Projects"}}));

    testsupport::TraceCapture trace;
    const int before = rig.changes;
    // No new manifest is delivered here: the record kept from generation 4 is bound to the new
    // channel, and that counts as one change.
    rig.coordinator->peerDriveChannelReady("peer-1");
    EXPECT_TRUE(trace.has("drive: rebind peer=peer-1 shares=1 \u2014 bound to the live channel"));
    EXPECT_EQ(rig.sharesOf("Office"), std::vector<std::string>{"Projects"});
    EXPECT_EQ(rig.changes, before + 1);

    // The rebound store speaks on the live channel: its request goes out and the answer comes back.
    const DriveNodeID office = rig.store().lookup("Office", rig.store().root()).id;
    const DriveNodeID projects = rig.store().lookup("Projects", office).id;
    rig.port->clear();
    std::optional<DriveDirectoryEntry> created;
    // createFile waits for the peer's answer, so it runs on its own thread while this one plays
    // the peer. The result is read only after the join.
    std::thread client([&] { created = rig.store().createFile("new.txt", projects); });
    std::optional<DriveCreateFileRequest> request;
    // Kept in a variable and asserted after the join, because leaving the test with the thread
    // unjoined would end the process in std::terminate.
    const bool sent = testsupport::waitFor([&] {
        for (const auto& message : rig.port->sentTo("peer-1"))
            if (const auto* create = message.as<DriveCreateFileRequest>())
                request = *create;
        return request.has_value();
    });
    if (sent)
        rig.port->deliver("peer-1", DriveMessage(DriveCreateFileResult{
                                        request->operationID, shareOne, {9, "new.txt", {1, 0, 0, 0, 0, 1}}}));
    else
        rig.queues->advance(20 * second);  // the deadline lets the client go
    client.join();
    ASSERT_TRUE(sent);
    EXPECT_EQ(request->shareID, shareOne);
    EXPECT_EQ(request->directoryNodeID, 1u);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->name, "new.txt");
}

TEST(DriveCoordinator, OrdersSummariesByNumberAwareNameAndKeepsManifestShareOrder) {
    CoordinatorRig rig;
    for (const std::string peer : {"p1", "p2", "p3"})
        rig.coordinator->peerDriveChannelReady(peer);
    // Neither the order of arrival nor plain text order, which puts "Mac 10" before "Mac 9", gives
    // the expected list.
    rig.manifest("p1", 1, "Mac 10");
    rig.manifest("p2", 1, "Mac 9", {manifestShare(shareTwo, "Zed"), manifestShare(shareOne, "Alpha")});
    rig.manifest("p3", 1, "Mac 1");
    const auto summaries = rig.coordinator->peerSummaries();
    std::vector<std::string> order;
    for (const auto& summary : summaries)
        order.push_back(summary.deviceName);
    EXPECT_EQ(order, (std::vector<std::string>{"Mac 1", "Mac 9", "Mac 10"}));
    EXPECT_EQ(summaries[1].shares,
              (std::vector<DriveCoordinator::ShareSummary>{{shareTwo, "Zed"}, {shareOne, "Alpha"}}));
}

TEST(DriveCoordinator, ALostPeerWithoutARecordStillStopsItsRetriesAndTellsTheOwner) {
    CoordinatorRig rig;
    rig.coordinator->peerDriveChannelReady("peer-1");
    const int before = rig.changes;
    // No manifest has come, so there is no record to remove, but a retry timer is armed and a
    // handler attached. The 20 s below run well past the first retry at 2 s, so a timer left
    // behind would show as a second request.
    rig.coordinator->peerOffline("peer-1");
    EXPECT_EQ(rig.changes, before + 1);
    EXPECT_FALSE(rig.port->handler("peer-1")) << "the bridge let the peer go";
    rig.queues->advance(20 * second);
    EXPECT_EQ(rig.manifestRequestsTo("peer-1"), 1u);

    const int beforeServing = rig.changes;
    rig.coordinator->configureServing({});
    rig.coordinator->configureServing({});
    EXPECT_EQ(rig.changes, beforeServing + 2) << "even with an unchanged list";
}

TEST(DriveCoordinator, StopsEveryTimerWhenItGoes) {
    CoordinatorRig rig;
    rig.coordinator->peerDriveChannelReady("peer-1");
    rig.coordinator->peerDriveChannelReady("peer-2");
    ASSERT_TRUE(rig.queues->nextDeadlineNanos());
    // Nobody calls stop() here, so the destructor has to cancel the timers of both peers. The rig
    // still holds the queues and the port, so the clock can move on and show that nothing more is
    // sent.
    rig.coordinator.reset();
    EXPECT_FALSE(rig.queues->nextDeadlineNanos()) << "retry and deadline timers all cancelled";
    rig.queues->advance(20 * second);
    EXPECT_EQ(rig.manifestRequestsTo("peer-1"), 1u);
}

}  // namespace drivecoordinatortest
}  // namespace ferrovel
