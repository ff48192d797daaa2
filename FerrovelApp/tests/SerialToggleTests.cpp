#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FerrovelApp/LoginScreen/SerialToggle.h"
#include "platform/Dispatch/ManualDispatch.h"

using namespace ferrovel;

namespace {

// Records which values ran and in which order turns ended; the test finishes each operation.
struct ToggleScript {
    std::vector<bool> ran;
    std::vector<SerialToggle::Finished> running;
    std::vector<std::string> ended;

    SerialToggle::Operation operation() {
        return [this](bool value, SerialToggle::Finished finished) {
            ran.push_back(value);
            running.push_back(std::move(finished));
        };
    }
    SerialToggle::Finished done(std::string name) {
        return [this, name] { ended.push_back(name); };
    }
    void finishOldest() {
        ASSERT_FALSE(running.empty());
        auto finished = std::move(running.front());
        running.erase(running.begin());
        finished();
    }
};

}  // namespace

TEST(SerialToggle, RunsTurnsInOrderAndSkipsOvertakenValues) {
    struct Case {
        const char* what;
        std::vector<bool> requests;
        std::vector<bool> ranBeforeFirstEnds;
        std::vector<bool> ranInAll;
        std::vector<std::string> endedOrder;
    };
    const Case cases[] = {
        {"on, off, on before the first ends", {true, false, true}, {true}, {true, true}, {"0", "1", "2"}},
        {"on, on", {true, true}, {true}, {true, true}, {"0", "1"}},
        {"on, off", {true, false}, {false}, {false}, {"0", "1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::ManualDispatchQueueFactory queues;
        SerialToggle toggle(queues.mainQueue());
        ToggleScript script;
        for (size_t i = 0; i < c.requests.size(); ++i) {
            toggle.run(c.requests[i], script.operation(), script.done(std::to_string(i)));
        }
        queues.runUntilIdle();
        EXPECT_EQ(script.ran, c.ranBeforeFirstEnds);
        while (!script.running.empty()) {
            script.finishOldest();
            queues.runUntilIdle();
        }
        EXPECT_EQ(script.ran, c.ranInAll);
        EXPECT_EQ(script.ended, c.endedOrder);
        EXPECT_EQ(toggle.latest(), c.requests.back());
    }
}

TEST(SerialToggle, AnOvertakenCallerResumesOnlyAfterTheTurnsBeforeIt) {
    platform::ManualDispatchQueueFactory queues;
    SerialToggle toggle(queues.mainQueue());
    ToggleScript script;
    toggle.run(true, script.operation(), script.done("on"));
    queues.runUntilIdle();
    toggle.run(false, script.operation(), script.done("off"));
    toggle.run(true, script.operation(), script.done("on again"));
    queues.runUntilIdle();
    // The first operation still runs: nobody has resumed yet.
    EXPECT_TRUE(script.ended.empty());
    script.finishOldest();
    queues.runUntilIdle();
    EXPECT_EQ(script.ended, (std::vector<std::string>{"on", "off"}));
    EXPECT_EQ(script.ran, (std::vector<bool>{true, true}));
}

TEST(SerialToggle, AReleasedToggleRunsNothingMore) {
    platform::ManualDispatchQueueFactory queues;
    ToggleScript script;
    {
        auto toggle = std::make_unique<SerialToggle>(queues.mainQueue());
        toggle->run(true, script.operation(), script.done("first"));
        queues.runUntilIdle();
        toggle->run(true, script.operation(), script.done("second"));
    }
    queues.runUntilIdle();
    script.finishOldest();
    queues.runUntilIdle();
    EXPECT_EQ(script.ran, (std::vector<bool>{true}));
    EXPECT_EQ(script.ended, (std::vector<std::string>{"first", "second"}));
}
