/*
 * Races four ways of ending one drop item against each other for 10,000 rounds. Four long-lived
 * threads each own one ending; the main thread builds a fresh item for each round, releases them
 * through one barrier and waits at another. Between the barriers only the workers touch the item,
 * and outside them only the main thread does, so the shared pointer and counters need no lock when
 * they are reset. The admission controller lives across rounds, so a ticket that is not returned
 * shows up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "FerrovelApp/CrossedDrop/DropMaterialization.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel;
namespace fs = std::filesystem;

// The byte receiver completes, the drive reports a full read and the drag's end, and the coordinator
// fails the item, all at once from four threads. Whatever the order: the item settles once, departs
// at most once (exactly once when complete won), and its ticket goes back.
TEST(DropMaterializationConcurrency, TerminalStepsRunOnceUnderRaces) {
    testsupport::TemporaryFolder temporary{"ferrovel-materialization-race"};
    const fs::path folder = temporary.path() / "staging";
    // Nothing here runs this factory's queues, so no watermark timer joins the race between the
    // four threads.
    platform::ManualDispatchQueueFactory dispatch;
    const auto timers = dispatch.makeQueue("app.ferrovel.drop-watermark");
    const auto files = std::make_shared<platform::PosixFileCalls>();
    const auto probe = DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    const auto admission = DropAdmissionController::make([] { return std::optional<uint64_t>(); });
    const DragRepresentationKey key{{1, 2}, 1, DragRepresentationID{1}};
    constexpr int rounds = 10'000;
    constexpr int threads = 4;

    std::shared_ptr<DropMaterialization> item;
    std::atomic<int> departures{0};
    std::atomic<int> stops{0};
    std::atomic<bool> completed{false};
    // The extra place is the main thread's. Both sides must run the same number of rounds, or one
    // would wait at a barrier for good.
    std::barrier start(threads + 1);
    std::barrier finish(threads + 1);
    std::vector<std::thread> workers;
    for (int worker = 0; worker < threads; ++worker) {
        workers.emplace_back([&, worker] {
            for (int round = 0; round < rounds; ++round) {
                start.arrive_and_wait();
                switch (worker) {
                    case 0:
                        try {
                            item->complete();
                            // Reached only when complete() did not throw, so the flag tells the
                            // main thread which outcome to expect.
                            completed = true;
                        } catch (const DropMaterializationError&) {
                        }
                        break;
                    case 1:
                        item->dropWasReadInFull();
                        break;
                    case 2:
                        item->dragDidEnd();
                        break;
                    default:
                        item->fail();
                        break;
                }
                finish.arrive_and_wait();
            }
        });
    }
    int failedRounds = 0;
    for (int round = 0; round < rounds; ++round) {
        departures = 0;
        stops = 0;
        completed = false;
        DropMaterialization::Parts parts;
        parts.key = key;
        parts.stagedFile = DropNameReservation::reserve("f", folder, *probe, *files);
        parts.watermark = DropWatermark::make(1, timers);
        parts.watermark->recordAccepted(1);
        parts.ticket = admission->admit(1, false);
        parts.driveSession = "00000000000000010000000000000002";
        parts.name = "f";
        parts.admission = admission;
        parts.hostAccess = probe;
        parts.files = files;
        parts.onDeparted = [&](const DragRepresentationKey&) { ++departures; };
        item = DropMaterialization::make(std::move(parts));
        item->setInbound({7, [&](uint64_t) { ++stops; }});
        start.arrive_and_wait();
        finish.arrive_and_wait();
        const bool wonByComplete = completed.load();
        // If complete() won, the item departs once and its inbound transfer is not stopped;
        // otherwise it does not depart and the transfer is stopped once. The staged file must be
        // gone either way.
        bool held = item->isSettled() && departures.load() == (wonByComplete ? 1 : 0) &&
                    stops.load() == (wonByComplete ? 0 : 1) && !fs::exists(item->stagedFile().url);
        // The ticket went back: all four may be taken again.
        std::vector<DropAdmissionController::Ticket> taken;
        // This controller's free space has no reading, so only the cap can refuse. A ticket still
        // held by the item makes the last of these admissions throw.
        try {
            for (size_t n = 0; n < DropAdmissionController::maximumConcurrentTickets; ++n)
                taken.push_back(admission->admit(1, false));
        } catch (const DropAdmissionRefusal&) {
            held = false;
        }
        for (const auto& ticket : taken)
            admission->release(ticket);
        // Counts each failed round but prints the details of the first alone.
        if (!held && failedRounds++ == 0)
            ADD_FAILURE() << "round " << round << ": completed " << wonByComplete << ", departures "
                          << departures.load() << ", stops " << stops.load() << ", settled "
                          << item->isSettled();
        // Gives back a ticket the item may still hold. Otherwise failed rounds would use up the
        // cap, and admit() would throw while a later item is being built.
        if (!held)
            admission->release(item->ticket());
        item.reset();
    }
    EXPECT_EQ(failedRounds, 0);
    for (auto& worker : workers)
        worker.join();
}
