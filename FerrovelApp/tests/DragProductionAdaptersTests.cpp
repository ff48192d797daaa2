/*
 * Tests two adapters on manual queues: the reporter that turns drag progress into transfer rows,
 * and the factory that builds a ghost for each drag manifest. FactoryRig wires the factory to
 * recording doubles, so a test can read the requests it built and fire their callbacks. Ghosts of
 * one drag share a staged-file store and a materialization coordinator, and a valid manifest of
 * another drag retires both. The factory sweeps old staging folders as soon as it is made, so
 * folders meant for that sweep must exist beforehand. Reports and sweeps show their effect after
 * the queues are run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Model/DragProductionAdapters.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/Transfers/TransferCenter.h"
#include "FerrovelApp/tests/DragRepresentationRigs.h"
#include "FerrovelApp/tests/RecordingIncomingDrop.h"
#include "FerrovelApp/tests/TraceCapture.h"
#include "FerrovelApp/tests/GhostDragDouble.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/Defaults.h"

using namespace ferrovel;
using namespace ferrovel::representation_rigs;
namespace fs = std::filesystem;

namespace {

using State = TransferRow::State;

// MARK: - Progress reporter

TEST(TransferCenterDragProgressReporter, ServedFilesOfAGestureShareOneRowThatFinishesOnAWholeFile) {
    auto queues = std::make_shared<platform::ManualDispatchQueueFactory>();
    auto center = std::make_shared<TransferCenter>(queues->mainQueue(), queues->clock());
    TransferCenterDragProgressReporter reporter(queues->mainQueue(), center);
    const DragSessionID gesture{7, 1};
    const DragSessionID sibling{7, 2};

    reporter.report(gesture, 11, "", 0, 0);
    EXPECT_TRUE(center->rows().empty()) << "the report ran before the main queue did";
    queues->runUntilIdle();
    ASSERT_EQ(center->rows().size(), 1u);
    EXPECT_EQ(center->rows()[0].id, (PeerOperationKey{"drag-7-1", 0}));
    EXPECT_EQ(center->rows()[0].state.kind, State::Kind::active);

    queues->advance(200'000'000);
    // Zero of zero would look complete if only the two counts were compared, so an unknown total
    // has to be told apart from a finished file. The sibling's 40 of 40 below does finish its row.
    reporter.report(gesture, 11, "", 0, 0);
    queues->runUntilIdle();
    EXPECT_EQ(center->rows()[0].state.kind, State::Kind::active) << "a zero total never finishes the row";

    reporter.report(sibling, 12, "b.bin", 0, 40);
    queues->runUntilIdle();
    queues->advance(200'000'000);
    reporter.report(sibling, 12, "b.bin", 40, 40);
    queues->runUntilIdle();
    ASSERT_EQ(center->rows().size(), 2u) << "another gesture of the same high half has a row of its own";
    EXPECT_EQ(center->rows()[1].id, (PeerOperationKey{"drag-7-2", 0}));
    EXPECT_EQ(center->rows()[1].state.kind, State::Kind::done);
    EXPECT_EQ(center->rows()[0].state.kind, State::Kind::active);

    // A report after the center went does nothing.
    reporter.report(gesture, 13, "c.bin", 0, 4);
    // The report is already queued when the center is released, so the queued work has to cope
    // with a center that is gone by the time it runs.
    center.reset();
    EXPECT_NO_THROW(queues->runUntilIdle());
}

// MARK: - Proxy factory

// A ghost drag that only records what it was built from.
class RecordingGhost final : public GhostDragDouble {
public:
    explicit RecordingGhost(GhostDragProxyRequest request) : request(std::move(request)) {}
    void prepare(const DragManifest&) override {}
    void activate(const DragManifest&) override {}
    void launch(Point) override {}
    void end(const DragSessionID&, uint64_t, bool) override {}

    // Keeps the whole request, so a test can compare the shared objects in it and call
    // onActiveChanged itself.
    const GhostDragProxyRequest request;
};

// The manifest holds one promised file. Passing generation 0 makes it invalid, which the refusal
// test relies on.
DragManifest manifestFor(DragSessionID sessionID, uint64_t generation = 1) {
    DragManifest manifest = manifestOf({descriptor(1, DragStorageClass::promisedFile, 5)});
    manifest.sessionID = sessionID;
    manifest.generation = generation;
    return manifest;
}

// The callbacks given to the factory capture this, so the rig must stay where it was built. The
// factory is declared last and so released first, while the vectors its callbacks write to still
// exist.
struct FactoryRig {
    testsupport::TemporaryFolder temporary{"ferrovel-proxy-factory"};
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>();
    std::shared_ptr<DragHostAccessProbe> probe = DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    std::shared_ptr<testsupport::RecordingPublisher> drive = std::make_shared<testsupport::RecordingPublisher>();
    std::shared_ptr<platform::InMemoryDefaultsStore> defaults = std::make_shared<platform::InMemoryDefaultsStore>();
    std::shared_ptr<CrossedDropProgressCenter> center;
    // Holding each ghost here keeps older ones alive after a newer one is built, so their
    // callbacks can still be fired.
    std::vector<std::shared_ptr<RecordingGhost>> ghosts;
    std::vector<std::string> activity;  // "<peer> <token index> <live>"
    // Tokens in order of first appearance; a token's position is the index written to activity.
    std::vector<GhostDragActivityToken> tokens;
    std::shared_ptr<ProductionRemoteDragProxyFactory> factory;

    fs::path home() const { return temporary.path() / "CrossedDrops"; }
    fs::path received() const { return temporary.path() / "Received"; }

    // `before` runs once the staging home exists, before the factory (and its first sweep) does.
    explicit FactoryRig(const std::function<void(FactoryRig&)>& before = nullptr) {
        fs::create_directories(home());
        // New folders get their mode through the umask, so it is replaced outright to leave access
        // to the owner alone.
        fs::permissions(home(), fs::perms::owner_all, fs::perm_options::replace);  // the store's own
        // Only the setting is written; the folder itself is not created, which lets a test see the
        // factory make it.
        defaults->set(SettingsKey::transferDestinationPath, received().string());
        center = CrossedDropProgressCenter::make(DropStagingSweepLoop::scheduleOnMain(queues->mainQueue()),
                                                 [] { return false; }, nullptr);
        if (before)
            before(*this);
        auto dispatch = std::make_shared<DispatchDragDeadlineScheduler>(*queues);
        factory = ProductionRemoteDragProxyFactory::make(
            {probe, std::make_shared<SystemDragIDGenerator>(probe),
             DragBulkReceiveRegistry::make(16, DragBulkReceiveRegistry::defaultStallTimeoutNanos, std::nullopt,
                                           [clock = queues->manualClock()] { return clock->uptimeNanos(); },
                                           *queues),
             dispatch, nullptr,
             [this](const std::string& peer, const GhostDragActivityToken& token, bool live) {
                 // Looks the token up by equality and adds it when it is new. The first ghost to
                 // report becomes 0, the next 1, and a later report from the first is 0 again.
                 size_t index = 0;
                 while (index < tokens.size() && !(tokens[index] == token))
                     ++index;
                 if (index == tokens.size())
                     tokens.push_back(token);
                 activity.push_back(peer + " " + std::to_string(index) + (live ? " live" : " ended"));
             },
             [this](GhostDragProxyRequest request) {
                 auto ghost = std::make_shared<RecordingGhost>(std::move(request));
                 ghosts.push_back(ghost);
                 return ghost;
             },
             center, drive, defaults, nullptr, home(), queues, std::make_shared<platform::PosixFileCalls>(),
             std::make_shared<platform::ScriptedProcessRunner>()});
    }

    // Uses the same peer name for every drag and lets the factory's exception through when the
    // manifest is invalid.
    RemoteDragProxyFactory::Made make(const DragSessionID& sessionID, uint64_t generation = 1) {
        return factory->makeProxy(manifestFor(sessionID, generation), "machine-src", [](const auto&) {});
    }
};

const DragSessionID sessionS{0xaa, 0x01};
const DragSessionID sessionT{0xbb, 0x02};

// Staging belongs to the drag and not to the ghost: a second manifest of drag S brings a new
// session, ghost and cache but keeps the store and coordinator. Drag T replaces both.
TEST(ProductionRemoteDragProxyFactory, OneStagingServesEveryGhostOfADragAndANewDragReplacesIt) {
    FactoryRig rig;
    const auto first = rig.make(sessionS);
    const auto staged = rig.factory->stagedFiles();
    const auto coordinator = rig.factory->materializations();
    ASSERT_TRUE(staged);
    ASSERT_TRUE(coordinator);
    EXPECT_EQ(staged->sessionID(), sessionS);
    EXPECT_EQ(staged->receiveFolder(), rig.received());
    EXPECT_TRUE(fs::is_directory(rig.received())) << "the receive folder is made when it is missing";
    ASSERT_EQ(rig.ghosts.size(), 1u);
    const auto& built = rig.ghosts[0]->request;
    EXPECT_EQ(built.stagedFiles, staged);
    EXPECT_EQ(built.materializations, coordinator);
    EXPECT_EQ(built.registry, first.session->registry());
    EXPECT_EQ(built.cache, built.registry->cache());
    EXPECT_EQ(first.proxy, rig.ghosts[0]);

    // Generation 2 of the same drag, so everything tied to the drag must be the very same object
    // as before.
    const auto secondOne = rig.make(sessionS, 2);
    EXPECT_EQ(rig.factory->stagedFiles(), staged) << "the same drag kept its staging";
    EXPECT_EQ(rig.factory->materializations(), coordinator);
    EXPECT_NE(secondOne.session, first.session);
    EXPECT_NE(rig.ghosts[1]->request.cache, built.cache) << "each ghost has a cache of its own";

    // The ghosts relay their activity with a token each.
    rig.ghosts[0]->request.onActiveChanged(true);
    rig.ghosts[1]->request.onActiveChanged(true);
    rig.ghosts[0]->request.onActiveChanged(false);
    EXPECT_EQ(rig.activity,
              (std::vector<std::string>{"machine-src 0 live", "machine-src 1 live", "machine-src 0 ended"}));

    // A staged item of drag S, then drag T arrives: S's items fail and its staging is retired.
    const DragRepresentationKey key{sessionS, itemID, DragRepresentationID{1}};
    // The test keeps the item, the store and the old coordinator, so it can still question them
    // once the factory has moved on to drag T.
    const auto item = coordinator->materialize(key, "a.bin", 5, false);
    ASSERT_TRUE(item);
    rig.make(sessionT);
    EXPECT_EQ(item->watermark()->snapshot().state, DropTransferState::failed);
    // Representations 2 and 3 weren't used before, so these refusals show that new work is turned
    // down and not that an earlier item was found in a failed state.
    EXPECT_FALSE(coordinator->materialize({sessionS, itemID, DragRepresentationID{2}}, "b.bin", 5, false));
    EXPECT_FALSE(staged->stagedFileURL({sessionS, itemID, DragRepresentationID{3}}, "c.bin"))
        << "S's store is retired";
    EXPECT_EQ(rig.factory->stagedFiles()->sessionID(), sessionT);
    EXPECT_NE(rig.factory->materializations(), coordinator);
}

// The manifest has to be validated before any staging is swapped. In the other order, a bad
// manifest of drag T would cost drag S its store.
TEST(ProductionRemoteDragProxyFactory, ARefusedManifestBuildsNothingAndLeavesTheStagingAlone) {
    FactoryRig rig;
    rig.make(sessionS);
    const auto staged = rig.factory->stagedFiles();
    EXPECT_THROW(rig.make(sessionT, 0), DragManifestValidationError);
    EXPECT_EQ(rig.factory->stagedFiles(), staged);
    EXPECT_EQ(rig.ghosts.size(), 1u);
    EXPECT_TRUE(staged->stagedFileURL({sessionS, itemID, DragRepresentationID{1}}, "a.bin"))
        << "S's store still serves";
}

TEST(ProductionRemoteDragProxyFactory, DropNotesTouchOnlyTheStagedDrag) {
    FactoryRig rig;
    rig.make(sessionS);
    const auto staged = rig.factory->stagedFiles();
    const auto coordinator = rig.factory->materializations();

    // Drag S is the staged one, so notes about T must neither drop the staging nor reach the
    // drive.
    rig.factory->noteDropAccepted(sessionT);
    rig.factory->noteDropAbandoned(sessionT);
    EXPECT_EQ(rig.factory->stagedFiles(), staged);
    EXPECT_TRUE(rig.drive->calls().empty());

    const auto item =
        coordinator->materialize({sessionS, itemID, DragRepresentationID{1}}, "a.bin", 5, false);
    ASSERT_TRUE(item);
    // Accepting tells the drive that the drag has ended and gives the unclaimed item a grace
    // period. The staging stays, as the dropped files may still be read from it.
    rig.factory->noteDropAccepted(sessionS);
    EXPECT_EQ(rig.drive->calls().back(), "drag ended " + dragSessionHex(sessionS));
    EXPECT_EQ(coordinator->pendingGraceCount(), 1u) << "the unclaimed item got its grace";
    EXPECT_EQ(rig.factory->stagedFiles(), staged) << "an accepted drop keeps its staging";

    // Abandoning works even after the drop was accepted: it clears the store and coordinator,
    // fails the item and makes the old store refuse new files.
    rig.factory->noteDropAbandoned(sessionS);
    EXPECT_FALSE(rig.factory->stagedFiles());
    EXPECT_FALSE(rig.factory->materializations());
    EXPECT_EQ(item->watermark()->snapshot().state, DropTransferState::failed);
    EXPECT_FALSE(staged->stagedFileURL({sessionS, itemID, DragRepresentationID{2}}, "b.bin"));
    rig.factory->noteDropAbandoned(sessionS);  // nothing staged any more: nothing happens
}

// Makes a folder with one file and dates both 48 hours back. The folder's own time is set last,
// because creating a file inside it would refresh that time.
void ageFolder(const fs::path& folder) {
    fs::create_directories(folder);
    std::ofstream(folder / "left.bin") << "x";
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(folder / "left.bin", old);
    fs::last_write_time(folder, old);
}

TEST(ProductionRemoteDragProxyFactory, SweepsAgedStagingAtOnceAndSparesTheCurrentDrag) {
    TraceCapture trace;
    // Folder times come from the real system clock, so the manual wall clock is set to the same
    // moment for their ages to work out at 48 hours.
    const auto now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // The folders are made in the hook that runs before the factory exists; made any later, they
    // would miss its first sweep.
    FactoryRig rig([&](FactoryRig& r) {
        r.queues->manualClock()->setWallClockMs(now);
        ageFolder(r.home() / "0000000000000001000000000000000f");
        ageFolder(r.home() / "00000000000000020000000000000010");
    });
    rig.queues->runUntilIdle();
    EXPECT_EQ(trace.messages("drag-proxy"),
              (std::vector<std::string>{
                  "swept 2 abandoned staging directories \u2014 their Drive nodes came down first"}));
    EXPECT_TRUE(rig.factory->stagingSweep()->isRunning());

    rig.make(sessionS);
    // Both drags' folders are equally old, but S is the current drag, so only T's may go and the
    // trace counts 1.
    ageFolder(rig.home() / dragSessionHex(sessionS));
    ageFolder(rig.home() / dragSessionHex(sessionT));
    // Clearing first makes the next comparison cover this sweep's messages alone.
    trace.clear();
    rig.factory->sweepAbandonedStaging();
    rig.queues->runUntilIdle();
    EXPECT_EQ(trace.messages("drag-proxy"),
              (std::vector<std::string>{"swept 1 abandoned staging directory \u2014 their Drive nodes came down first"}));
    EXPECT_TRUE(fs::exists(rig.home() / dragSessionHex(sessionS)));
    EXPECT_FALSE(fs::exists(rig.home() / dragSessionHex(sessionT)));

    trace.clear();
    rig.factory->sweepAbandonedStaging();
    rig.queues->runUntilIdle();
    EXPECT_TRUE(trace.messages("drag-proxy").empty()) << "a sweep that removes nothing traces nothing";
}

}  // namespace
