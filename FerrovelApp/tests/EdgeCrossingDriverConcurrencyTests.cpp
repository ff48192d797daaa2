// The edge-crossing driver with its threads racing: the tap thread moving and pressing hotkeys, a
// session queue reporting effects, the main queue applying settings, the lock and jumps and answering
// drag seams, and live confirmation deadlines firing in between.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "FerrovelApp/tests/EdgeCrossingDriverRig.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using namespace ferrovel::drivertest;

namespace {

TEST(EdgeCrossingDriverConcurrency, TapSessionAndMainQueueRaceWithLiveDeadlines) {
    auto queues = std::make_shared<platform::LiveDispatchQueueFactory>(3);
    auto main = queues->makeQueue("main");
    auto session = queues->makeQueue("session");
    EdgeCrossingEngine::Config c = config();
    c.gate.dwellNanos = 0;
    c.confirmTimeoutNanos = 1 * ms;  // deadlines fire while the threads run
    c.returnCrossGraceNanos = 0;
    {
        DriverRig rig(queues, main, c);
        rig.arrange();
        std::atomic<bool> done{false};
        std::atomic<int> sessionRuns{0}, rounds{0};
        std::thread tap([&] {
            // Runs until every thread has had its turns and a drag seam has been offered at least once
            // (a loaded machine can take longer to interleave one), within a generous bound.
            auto seamOffered = [&] {
                std::lock_guard lock(rig.mutex);
                return !rig.seams.empty();
            };
            for (int i = 0; i < 200'000 && (i < 2000 || sessionRuns < 50 || rounds < 50 || !seamOffered()); ++i) {
                rig.tap(move({1432, 450}, 0, 0));
                rig.tap(move({1439, 450}, 7, 0));  // crosses to A when nothing holds it
                for (int j = 0; j < 5; ++j)
                    rig.tap(move({700, 450}, -4, 1,
                                 j % 2 ? InputEventType::leftMouseDragged : InputEventType::mouseMoved));
                rig.tap(keyDown(i % 3 ? returnKey : lockKey, fn));
                // A file drag pushed at the seam offers a drag seam; its end withdraws it.
                rig.driver->noteTransferableDrag(i, DragActivityEvent::dragging);
                rig.tap(move({1439, 450}, 0, 0, InputEventType::leftMouseDragged));
                rig.tap(move({1439, 450}, 5, 0, InputEventType::leftMouseDragged));
                if (i % 2)
                    rig.driver->noteTransferableDrag(i, DragActivityEvent::ended);
            }
            done = true;
        });
        std::thread sessions([&] {
            while (!done) {
                session->async([&] {
                    rig.effect(ControlEffect::enterRemote(), peerA);
                    ++sessionRuns;
                });
                session->async([&] { rig.effect(ControlEffect::exitRemote(), peerA); });
                std::this_thread::yield();
            }
        });
        int round = 0;
        while (!done) {
            main->sync([&] {
                auto cc = c;
                cc.returnDistance = round % 2 ? 30 : 40;
                rig.driver->refreshPointerCurve();
                rig.driver->applySettings({returnKey, fn, "r"}, {jumpKey, fn, "j"}, {lockKey, fn, "l"}, cc,
                                          round % 2 == 0);
                rig.driver->setPointerLockedToScreen(round % 4 == 1);
                rig.driver->withState([&](Driver::State& s) {
                    s.setPeersNotAcceptingControl(round % 5 ? std::set<MachineID>{}
                                                            : std::set<MachineID>{peerB});
                });
                rig.driver->jump(round % 2 ? peerB.raw : peerA.raw, std::nullopt);
                // The drag owner answers or withdraws whatever seam is on offer.
                const auto token = rig.driver->armedSeamToken();
                if (token && round % 3 == 0)
                    rig.driver->commitSeam(*token);
                else if (token)
                    rig.driver->rollbackSeam(*token);
                rig.driver->notePeerTransferableDrag(peerA.raw, round, round % 2 == 0);
                (void)rig.driver->localCursor(peerA.raw);
                if (round % 7 == 0) {
                    rig.driver->reset();
                    rig.arrange();
                }
            });
            ++round;
            ++rounds;
        }
        tap.join();
        sessions.join();
        session->sync([] {});
        main->sync([] {});
        EXPECT_GT(sessionRuns.load(), 0);
        // Every target change the driver issued carries a generation of its own.
        std::set<uint64_t> generations;
        for (const auto& t : rig.take(rig.targets))
            EXPECT_TRUE(generations.insert(t.generation).second) << "generation " << t.generation << " twice";
        EXPECT_FALSE(generations.empty());
        EXPECT_FALSE(rig.take(rig.seams).empty()) << "drag seams were offered while the threads ran";
        rig.driver->reset();
        EXPECT_FALSE(rig.driver->confirmationDeadline()) << "reset leaves no crossing waiting";
    }
    queues->shutDown();
}

}  // namespace
