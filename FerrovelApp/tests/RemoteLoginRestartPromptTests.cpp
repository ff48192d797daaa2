/*
 * Drives the restart prompt through its real window: a test runs the prompt, finds its visible
 * window among the application's top-level ones, presses buttons or keys and checks the reported
 * outcome. The arming step is a fake that records the password and keeps the answer callback, so
 * the test decides when, and whether, a reply comes. Time-outs run on a manual queue that the test
 * advances. The fixture's window pointer is shared state: run() and current() set it and the other
 * helpers act on it, so a test calls current() once a retry has replaced the window.
 */
#include <gtest/gtest.h>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/LoginScreen/RemoteLoginRestartPromptModel.h"
#include "FerrovelApp/tests/FocusWalk.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::second;

// Checks visibility as well as the name, since a hidden window can still be in Qt's top-level
// list. Null means that no prompt is showing.
QQuickWindow* promptWindow() {
    for (QWindow* window : QGuiApplication::topLevelWindows())
        if (window->objectName() == RemoteLoginRestartPrompt::windowName && window->isVisible())
            return qobject_cast<QQuickWindow*>(window);
    return nullptr;
}

// Each comparison adds 0 or 1. This shows up a second prompt window, which promptWindow() would
// miss because it stops at the first match.
int promptWindowCount() {
    int count = 0;
    for (QWindow* window : QGuiApplication::topLevelWindows())
        count += window->objectName() == RemoteLoginRestartPrompt::windowName && window->isVisible();
    return count;
}

// By the visual tree, which the buttons a Repeater made are in too.
QQuickItem* findItem(QQuickItem* item, const QString& name) {
    // Depth first, with the item itself before its children, so the first match wins. Both buttons
    // hold a spinner of the same name, so a spinner has to be looked up from its button, not from
    // the window.
    if (item->objectName() == name)
        return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = findItem(child, name))
            return found;
    return nullptr;
}

// A null window gives null, but body() and field() dereference the result, so they need a prompt
// on screen.
QQuickItem* itemIn(QQuickWindow* window, const QString& name) {
    return window ? findItem(window->contentItem(), name) : nullptr;
}

// The prompt in the harness's engine, over a scripted arming whose answers the test gives.
class RestartPrompt : public ::testing::Test {
protected:
    // Pinned before a window opens, so the accent colour and the saved pictures come from one
    // known mode.
    RestartPrompt() { appearance.setMode(Appearance::Mode::light); }
    // This body runs before the members are destroyed, so a leftover window goes while the engine
    // still exists. topLevelWindows() returns a list of its own, so deleting inside the loop does
    // not disturb the walk.
    ~RestartPrompt() override {
        // A window left by a failed expectation goes with the test.
        for (QWindow* window : QGuiApplication::topLevelWindows())
            if (window->objectName() == RemoteLoginRestartPrompt::windowName)
                delete window;
    }

    // Opens the prompt and waits until it is exposed, so that clicks and keys have a window to
    // land on. A failed ASSERT ends this helper, not the test that called it.
    void run(bool needsPassword, bool offers) {
        prompt.run(
            {"An allowed computer can log in after the restart.", needsPassword, offers},
            [this](std::string password, std::function<void(std::optional<std::string>)> answered) {
                // The two lists grow together, so answers[1] replies to passwords[1]. Calling an
                // answer with nullopt accepts the password; a string refuses it and becomes the
                // text of the retry.
                passwords.push_back(password);
                answers.push_back(std::move(answered));
            },
            [this](RestartPromptOutcome outcome) { outcomes.push_back(outcome); });
        window = promptWindow();
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    }
    // The visible prompt again (a retry is a window of its own).
    QQuickWindow* current() {
        window = promptWindow();
        return window;
    }
    // The position is the index in the button's object name, not its place on screen: with a
    // password 0 is Restart on the right, without one 0 is Cancel on the left.
    void click(int position) {
        QQuickItem* button = itemIn(window, QStringLiteral("restartPromptButton%1").arg(position));
        ASSERT_NE(button, nullptr);
        const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }
    // Sets the property directly, so the field needs no focus and any earlier text is replaced.
    void type(const QString& text) {
        QQuickItem* field = itemIn(window, "restartPromptPassword");
        ASSERT_NE(field, nullptr);
        field->setProperty("text", text);
    }
    QString body() { return itemIn(window, "restartPromptBody")->property("text").toString(); }
    QString field() { return itemIn(window, "restartPromptPassword")->property("text").toString(); }
    // Handles pending Qt events only; time on the manual queue moves through queues.advance().
    void settle() { QCoreApplication::processEvents(); }

    // The order of these members matters: the harness takes the appearance, and the prompt takes
    // the harness's engine and the main queue, so each must be built before its user and outlive
    // it.
    Appearance appearance{nullptr};
    ViewHarness harness{appearance};
    platform::ManualDispatchQueueFactory queues;
    int activations = 0;
    RemoteLoginRestartPrompt prompt{
        {&harness.engine(), queues.mainQueue(), [this] { ++activations; }, "alice"}};
    std::vector<std::string> passwords;
    std::vector<std::function<void(std::optional<std::string>)>> answers;
    std::vector<RestartPromptOutcome> outcomes;
    QQuickWindow* window = nullptr;
};

TEST_F(RestartPrompt, ButtonOrderFollowsTheCancelRoleAndReturnAndEscapeAnswer) {
    struct Case {
        bool needsPassword;
        const char* first;  // position 0, Return
        const char* second;
        Qt::Key key;
        RestartPromptOutcome outcome;
    };
    // Return with a password is left out because it presses Restart, which arms instead of
    // cancelling; a later test covers it.
    const Case cases[] = {
        {false, "Cancel", "Restart", Qt::Key_Return, RestartPromptOutcome::cancel},
        {false, "Cancel", "Restart", Qt::Key_Escape, RestartPromptOutcome::cancel},
        {true, "Restart", "Cancel", Qt::Key_Escape, RestartPromptOutcome::cancel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.needsPassword ? "password " : "no password ") +
                     std::to_string(int(c.key)));
        // One prompt object and one outcome list serve all the rows, so a row must start with an
        // empty list and with the previous window closed.
        outcomes.clear();
        run(c.needsPassword, false);
        EXPECT_EQ(window->modality(), Qt::ApplicationModal);
        QQuickItem* first = itemIn(window, "restartPromptButton0");
        QQuickItem* second = itemIn(window, "restartPromptButton1");
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->property("text").toString(), c.first);
        EXPECT_EQ(second->property("text").toString(), c.second);
        // Cancel on the left, then the action, in either variant.
        QQuickItem* cancel = c.needsPassword ? second : first;
        QQuickItem* action = c.needsPassword ? first : second;
        EXPECT_LT(cancel->mapToScene({0, 0}).x(), action->mapToScene({0, 0}).x());
        // The field is in the tree in both variants and is only hidden when not needed, so
        // visibility is checked, not presence.
        EXPECT_EQ(itemIn(window, "restartPromptPassword")->isVisible(), c.needsPassword);
        EXPECT_EQ(itemIn(window, "restartPromptTitle")->property("text").toString(),
                  "Restart this computer?");
        EXPECT_EQ(body(), "An allowed computer can log in after the restart.");
        // Destructive only where Restart is not the default.
        QQuickItem* restart = action;
        EXPECT_EQ(restart->property("destructive").toBool(), !c.needsPassword);
        if (c.needsPassword) {
            EXPECT_EQ(itemIn(window, "restartPromptPassword")->property("placeholderText").toString(),
                      "Password for alice");
        }
        // Kept beside the tests for a person to look at.
        const QImage picture = window->grabWindow();
        EXPECT_FALSE(picture.isNull());
        // Three rows leave two files: both rows without a password write restart-prompt.png, the
        // second over the first.
        picture.save(
            QString::fromLatin1(c.needsPassword ? "restart-prompt-password.png" : "restart-prompt.png"));
        QTest::keyClick(window, c.key);
        settle();
        EXPECT_EQ(outcomes, std::vector<RestartPromptOutcome>{c.outcome});
        EXPECT_EQ(promptWindowCount(), 0);
    }
    EXPECT_TRUE(passwords.empty());
}

// From the keyboard alone: Tab reaches the password field and both buttons, each showing that it
// has the focus.
TEST_F(RestartPrompt, TabReachesEveryControlWithItsRing) {
    for (const bool needsPassword : {false, true}) {
        SCOPED_TRACE(needsPassword ? "password" : "no password");
        outcomes.clear();
        run(needsPassword, false);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        const std::vector<viewtest::FocusStop> stops = viewtest::tabWalk(*window, appearance.accent());
        EXPECT_EQ(viewtest::withoutRing(stops), "");
        EXPECT_EQ(viewtest::unreached(viewtest::tabbable(window->contentItem()), stops), "");
        // The field and two buttons make 3 stops; without a password the hidden field is no stop,
        // which leaves 2.
        EXPECT_EQ(stops.size(), needsPassword ? 3u : 2u);
        QTest::keyClick(window, Qt::Key_Escape);
        settle();
        EXPECT_EQ(outcomes, std::vector<RestartPromptOutcome>{RestartPromptOutcome::cancel});
    }
}

TEST_F(RestartPrompt, WithoutAPasswordRestartAnswersAtOnceAndWithOneReturnArms) {
    run(false, false);
    click(1);
    settle();
    EXPECT_EQ(outcomes, std::vector<RestartPromptOutcome>{RestartPromptOutcome::restart});
    EXPECT_TRUE(passwords.empty()) << "the daemon is not asked";

    outcomes.clear();
    run(true, false);
    type("hunter2");
    QTest::keyClick(window, Qt::Key_Return);
    // Checked without settle(): the password has reached the arming by the time the key press
    // returns.
    EXPECT_EQ(passwords, std::vector<std::string>{"hunter2"});
    EXPECT_EQ(field(), "") << "emptied as the arming starts";
    ASSERT_EQ(answers.size(), 1u);
    answers[0](std::nullopt);
    settle();
    EXPECT_EQ(outcomes, std::vector<RestartPromptOutcome>{RestartPromptOutcome::restart});
}

TEST_F(RestartPrompt, AnEmptyPasswordRestartsWithoutItOnlyWhereOffered) {
    run(true, true);
    click(0);
    settle();
    EXPECT_EQ(outcomes, std::vector<RestartPromptOutcome>{RestartPromptOutcome::restartWithoutPassword});

    outcomes.clear();
    run(true, false);
    // Kept only for comparing addresses; the old window may be gone by then, so it must not be
    // dereferenced.
    QQuickWindow* first = window;
    click(0);
    settle();
    EXPECT_TRUE(outcomes.empty());
    ASSERT_NE(current(), nullptr);
    EXPECT_NE(window, first) << "a fresh window";
    // The retry keeps the original message and adds the reason after a blank line.
    EXPECT_EQ(body(), "An allowed computer can log in after the restart.\n\nEnter your password to restart.");
    click(1);
    settle();
    EXPECT_EQ(outcomes, std::vector<RestartPromptOutcome>{RestartPromptOutcome::cancel});
    EXPECT_TRUE(passwords.empty());
}

TEST_F(RestartPrompt, AWrongPasswordComesBackWithTheDaemonsTextAndARightOneRestarts) {
    run(true, false);
    type("wrong");
    click(0);
    // Also guards answers[0] below, since a password and its answer are recorded together.
    ASSERT_EQ(passwords, std::vector<std::string>{"wrong"});
    EXPECT_FALSE(itemIn(window, "restartPromptButton0")->isEnabled());
    EXPECT_FALSE(itemIn(window, "restartPromptButton1")->isEnabled());
    EXPECT_FALSE(itemIn(window, "restartPromptPassword")->isEnabled());
    EXPECT_EQ(itemIn(window, "restartPromptButton0")->property("text").toString(), "") << "the spinner shows";
    EXPECT_TRUE(findItem(itemIn(window, "restartPromptButton0"), "restartPromptSpinner")->isVisible());
    EXPECT_FALSE(findItem(itemIn(window, "restartPromptButton1"), "restartPromptSpinner")->isVisible());
    answers[0](std::string("FileVault did not accept that: nope"));
    settle();
    EXPECT_TRUE(outcomes.empty());
    // current() must come before the next type() and click(), which would otherwise act on the
    // refused window.
    ASSERT_NE(current(), nullptr);
    EXPECT_EQ(body(), "An allowed computer can log in after the restart.\n\nFileVault did not accept that: nope");
    EXPECT_EQ(field(), "");
    EXPECT_TRUE(itemIn(window, "restartPromptButton0")->isEnabled());
    type("right");
    click(0);
    ASSERT_EQ(passwords, (std::vector<std::string>{"wrong", "right"}));
    answers[1](std::nullopt);
    settle();
    EXPECT_EQ(outcomes, std::vector<RestartPromptOutcome>{RestartPromptOutcome::restart});
    EXPECT_EQ(promptWindowCount(), 0);
}

TEST_F(RestartPrompt, ASilentArmingGivesTheNoAnswerTextAt25SecondsAndItsLateReplyChangesNothing) {
    run(true, false);
    type("secret");
    click(0);
    // 24 seconds is just short of the limit, so the same window must still be up; one more second
    // reaches 25 and brings the retry.
    queues.advance(24 * second);
    settle();
    EXPECT_EQ(current(), window) << "still arming";
    queues.advance(1 * second);
    settle();
    ASSERT_NE(current(), nullptr);
    EXPECT_EQ(body(),
              "An allowed computer can log in after the restart.\n\n" + RemoteLoginRestartPrompt::noAnswerText());
    // This accepts the attempt that has already timed out. If it still counted, the computer would
    // restart from a prompt that is asking again.
    answers[0](std::nullopt);
    settle();
    EXPECT_TRUE(outcomes.empty()) << "the late reply counts for nothing";
    EXPECT_EQ(promptWindowCount(), 1);
    EXPECT_TRUE(itemIn(window, "restartPromptButton0")->isEnabled());
    click(1);
    settle();
    EXPECT_EQ(outcomes, std::vector<RestartPromptOutcome>{RestartPromptOutcome::cancel});
}

TEST_F(RestartPrompt, TwoQuickPressesSendOneRequestAndEscapeWaitsForTheArming) {
    run(true, false);
    type("secret");
    click(0);
    // The first click has already disabled the controls, so neither this click nor Return may send
    // a second password.
    click(0);
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_EQ(passwords.size(), 1u);
    QTest::keyClick(window, Qt::Key_Escape);
    window->close();
    settle();
    EXPECT_TRUE(outcomes.empty());
    EXPECT_EQ(current(), window) << "Escape and closing are ignored while arming";
    answers[0](std::nullopt);
    settle();
    EXPECT_EQ(outcomes, std::vector<RestartPromptOutcome>{RestartPromptOutcome::restart});
    // 30 seconds is past the 25-second limit, so a time-out still pending from the answered arming
    // would show here as a second outcome.
    queues.advance(30 * second);
    settle();
    EXPECT_EQ(outcomes.size(), 1u) << "the time-out of a settled arming does nothing";
}

}  // namespace
}  // namespace ferrovel
