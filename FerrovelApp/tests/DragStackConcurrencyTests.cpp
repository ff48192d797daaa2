#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FerrovelApp/Model/DragStack.h"
#include "FerrovelApp/tests/DragStackRig.h"
#include "platform/Dispatch/ManualDispatch.h"

namespace {

using namespace ferrovel;
using namespace ferrovel::drag_doubles;

// The input tap and the sink's threads read the owner and authority boxes and the tap gate while the
// main thread installs the stack, drives a gesture and tears it down again, over and over.
TEST(DragStackConcurrency, InstallAndTeardownWhileTheTapThreadReadsTheBoxes) {
    const auto queues = std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    const MachineID a("mac-a"), b("mac-b");
    DragStackRig rig(queues, a, {a, b});
    DragStack& stack = *rig.stack;

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> seenOwners{0}, seenOpenGates{0};
    std::thread tap([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            const std::shared_ptr<DragGestureOwner> owner = stack.currentOwner();
            const std::shared_ptr<DragInputAuthorityRouting> input = stack.currentInput();
            if (owner && input)
                seenOwners.fetch_add(1, std::memory_order_relaxed);
            if (stack.tapGate()->bits().escapeAborts())
                seenOpenGates.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::yield();
        }
    });

    constexpr int cycles = 150;
    for (int i = 0; i < cycles; ++i) {
        stack.install();
        ASSERT_TRUE(stack.currentOwner());
        // A drag reaches the seam toward B: the gesture goes live and the gate opens for the tap.
        stack.offerSeam({static_cast<uint64_t>(i + 1), a, b, Point{1279, 300}, 1});
        queues->runUntilIdle();
        if (i % 3 == 0)
            stack.install();  // a reinstall tears the live one down first
        stack.teardown();
        queues->runUntilIdle();
        ASSERT_FALSE(stack.currentOwner());
        ASSERT_EQ(stack.tapGate()->bits(), DragGestureTapState::closed());
    }
    stop = true;
    tap.join();
    EXPECT_EQ(rig.built.size(), static_cast<size_t>(cycles + (cycles + 2) / 3));
    for (const auto& built : rig.built)
        EXPECT_TRUE(built->detached);
}

}  // namespace
