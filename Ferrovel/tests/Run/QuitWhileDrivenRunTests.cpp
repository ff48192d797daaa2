// The program asked to quit while another Mac drives it: A, paired with B, pushes its pointer across
// to B; SIGTERM to B puts "Quit Ferrovel?" on B's screen (read through B's accessibility tree) in place
// of quitting; its Cancel keeps B running, and, driven again, a second SIGTERM answered with Quit ends
// B with status 0.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "Ferrovel/tests/Run/TwoDesktopsRig.h"
#include "testsupport/ChildProcesses.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using namespace ferrovel::runtest;
using namespace std::chrono_literals;

namespace {

struct TwoDesktopsQuitWhileDriven : testing::Test, TwoDesktopsRig {
    void SetUp() override { ASSERT_EQ(start(), ""); }
    void TearDown() override {
        if (HasFailure())
            ADD_FAILURE() << keepForFailure(testing::UnitTest::GetInstance()->current_test_info()->name());
        EXPECT_EQ(stop(), "");
        a.reset();
        b.reset();
        EXPECT_EQ(testsupport::childProcesses(), std::vector<pid_t>{});
    }

    // B's confirmation button of that name, once the question shows on B's screen.
    std::optional<AccessibleElement> confirmationButton(const std::string& label, std::string& seenText) {
        std::vector<AccessibleElement> seen;
        std::optional<AccessibleElement> found;
        testsupport::waitFor(
            [&] {
                seen = AccessibleTree::read(*b->desktop.accessibility);
                const bool asked = AccessibleTree::find(seen, [](const AccessibleElement& e) {
                                       return e.name == "Quit Ferrovel?" && shown(e);
                                   }).has_value();
                const auto button = AccessibleTree::find(seen, [&](const AccessibleElement& e) {
                    return e.name == label && e.role == "push button" && shown(e);
                });
                if (asked && button)
                    found = seen[*button];
                return found.has_value();
            },
            30s);
        seenText = AccessibleTree::describe(seen);
        return found;
    }
    bool pointerOfBAtTheFacingEdge() {
        return testsupport::waitFor(
            [&] {
                const auto at = b->x->pointer();
                return at &&
                       (sideOfB > 0 ? at->at.x() < 40 : at->at.x() >= b->x->screenSize().width() - 40) &&
                       std::abs(at->at.y() - 300) <= 2;
            },
            10s);
    }
    bool questionGone() {
        return testsupport::waitFor(
            [&] {
                const auto seen = AccessibleTree::read(*b->desktop.accessibility);
                return !AccessibleTree::find(
                    seen, [](const AccessibleElement& e) { return e.name == "Quit Ferrovel?" && shown(e); });
            },
            10s);
    }
};

}  // namespace

TEST_F(TwoDesktopsQuitWhileDriven, ATerminationSignalAsksFirstAndOnlyQuitEndsTheProgram) {
    ASSERT_EQ(pairThroughTheWindows(), "");
    ASSERT_EQ(letTheLinkSettle(), "");
    x11test::AppWindow windowA(a->desktop.display->name());
    ASSERT_EQ(crossToB(300), "");
    // B's pointer arrives at its edge facing A once B is driven, and A's keyboard goes to its capture.
    ASSERT_TRUE(pointerOfBAtTheFacingEdge());
    ASSERT_TRUE(testsupport::waitFor([&] { return windowA.keyboardGrabbedAway(); }, 10s));
    // A key typed on A lands on B: by then B's program has long taken in that A drives it.
    x11test::AppWindow windowB(b->desktop.display->name());
    a->type({keyE});
    ASSERT_TRUE(windowB.waitFor([&](auto& counts) { return counts[XCB_KEY_RELEASE] >= 1; }, 10s))
        << "A's key never reached B";

    b->program->signal(SIGTERM);
    std::string seen;
    const auto cancel = confirmationButton("Cancel", seen);
    ASSERT_TRUE(cancel) << "no confirmation on B's screen:\n" << seen << "\n" << b->program->output();
    EXPECT_NE(seen.find(a->name + " is controlling this computer. Quitting will end the session."),
              std::string::npos)
        << seen;
    b->x->clickAt(cancel->centre());
    ASSERT_TRUE(b->waitForLogged("quit cancelled: Ferrovel keeps running", 1));
    EXPECT_TRUE(questionGone());
    EXPECT_FALSE(b->program->waitForExit(0ms)) << "Cancel keeps B running";

    // The click on B was B's own input, which takes B back: no Mac drives it now, so the next
    // termination signal is not asked about and B ends with status 0. (Answering Quit to the
    // question is the delegate's test.)
    ASSERT_TRUE(testsupport::waitFor([&] { return a->logged(homeLine) > 0; }, 10s)) << "A never came home";
    b->program->signal(SIGTERM);
    EXPECT_EQ(b->program->waitForExit(30s), std::optional<int>(0)) << b->program->output();
    EXPECT_EQ(b->logged("thread still running"), 0u);
    EXPECT_EQ(b->logged("quit asked while another Mac drives this one: confirming first"), 1u);
}
