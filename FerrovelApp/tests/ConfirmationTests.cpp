/*
 * Follows a confirmation prompt from the slot it is presented in to the callback that answers it.
 * A slot's prompt can be shown by a host as a sheet, or taken up by the router, which empties the
 * slot, dismisses the host and hands the prompt to the window presenter on a later turn of the
 * main queue. The first tests use plain objects and recorded alerts; the view tests then load real
 * QML and press real buttons and keys. A shared journal records callbacks in order, so both a
 * missing and a doubled answer show up.
 */
#include <gtest/gtest.h>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/ConfirmationPrompt.h"
#include "FerrovelApp/Design/ConfirmationWindowPresenter.h"
#include "FerrovelApp/Design/DesignModule.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/tests/FocusWalk.h"
#include "platform/Dispatch/ManualDispatch.h"

namespace ferrovel {
namespace {

// What the callbacks of the prompts made by prompt() did, in order.
struct Journal {
    std::vector<std::string> events;

    // The callbacks copy the id but point back at the journal, so the journal must outlive the
    // prompts it makes. withCancel = false leaves onCancel null, which is the case of a prompt
    // whose cancelling nobody listens to.
    ConfirmationPrompt prompt(const std::string& id, bool destructive = false, bool withCancel = true) {
        ConfirmationPrompt p{
            id, "Unpair " + id + "?", "It forgets the pairing.", "Unpair", destructive, nullptr, nullptr};
        p.onConfirm = [this, id] { events.push_back("confirm " + id); };
        if (withCancel)
            p.onCancel = [this, id] { events.push_back("cancel " + id); };
        return p;
    }
};

TEST(ConfirmationSlot, EachWayOfTakingItUpRunsAtMostOneCallback) {
    struct Case {
        const char* what;
        bool withCancel;
        std::function<void(ConfirmationSlot&)> act;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"confirm", true, [](ConfirmationSlot& s) { s.confirm(); }, {"confirm a"}},
        {"cancel", true, [](ConfirmationSlot& s) { s.cancel(); }, {"cancel a"}},
        {"cancel without onCancel", false, [](ConfirmationSlot& s) { s.cancel(); }, {}},
        {"a dismissal after the button",
         true,
         [](ConfirmationSlot& s) {
             s.confirm();
             s.cancel();
         },
         {"confirm a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Journal journal;
        ConfirmationSlot slot;
        bool emptyWhenCalled = false;
        auto prompt = journal.prompt("a", false, c.withCancel);
        // Replaces the journal's callback to look at the slot from inside. The slot has to be
        // empty before the callback runs; clearing it afterwards would wipe out a prompt that the
        // callback itself presents.
        prompt.onConfirm = [&] {
            emptyWhenCalled = !slot.hasPrompt();
            journal.events.push_back("confirm a");
        };
        slot.present(std::move(prompt));
        c.act(slot);
        EXPECT_EQ(journal.events, c.events);
        EXPECT_FALSE(slot.hasPrompt());
        // The cancel cases do not run onConfirm, so emptyWhenCalled says something only when a
        // confirm was recorded.
        if (!journal.events.empty() && journal.events[0] == "confirm a") {
            EXPECT_TRUE(emptyWhenCalled);
        }
    }
}

TEST(ConfirmationWindowPresenter, ButtonOrderPutsTheDefaultFirst) {
    Journal journal;
    const AlertButtons destructive = ConfirmationWindowPresenter::alertButtons(journal.prompt("a", true));
    // The numbers are the confirm index and then the cancel index. For a destructive prompt
    // "Unpair" is at 1 and "Cancel" at 0, so the first button, the default, is the harmless one;
    // the ordinary prompt has them the other way round.
    EXPECT_EQ(destructive, (AlertButtons{{"Cancel", "Unpair"}, 1, 0}));
    const AlertButtons ordinary = ConfirmationWindowPresenter::alertButtons(journal.prompt("a", false));
    EXPECT_EQ(ordinary, (AlertButtons{{"Unpair", "Cancel"}, 0, 1}));
}

// A router and presenter on the manual main queue, with alerts recorded instead of shown.
class FloatingConfirmation : public ::testing::Test {
protected:
    // This body runs after the members below are built, so the presenter and queues it hands to
    // the router exist. The router is declared after the presenter and slot it points to and so is
    // destroyed before them.
    FloatingConfirmation() {
        router.setPresentation(&presenter, queues.mainQueue());
        router.setFloating(true);
        router.setDismissHost([this] {
            // Notes whether the prompt had already left the slot when the host was told to go,
            // which the event list alone would not show.
            dismissedWithSlotEmpty.push_back(!slot.hasPrompt());
            journal.events.push_back("dismiss host");
        });
    }
    Journal journal;
    platform::ManualDispatchQueueFactory queues;
    int activations = 0;
    // Each alert is stored with the function that answers it, so a test chooses when to answer,
    // with which index, and how often.
    std::vector<std::pair<ConfirmationWindowPresenter::Alert, std::function<void(int)>>> alerts;
    ConfirmationWindowPresenter presenter{[this] { ++activations; },
                                          [this](const auto& alert, auto answered) {
                                              journal.events.push_back("alert " + alert.title.toStdString());
                                              alerts.emplace_back(alert, std::move(answered));
                                          }};
    ConfirmationSlot slot;
    ConfirmationRouter router;
    std::vector<bool> dismissedWithSlotEmpty;
};

TEST_F(FloatingConfirmation, DismissesTheHostThenPresentsOnALaterTurn) {
    router.setSlot(&slot);
    slot.present(journal.prompt("a", true));
    EXPECT_FALSE(slot.hasPrompt());
    EXPECT_EQ(journal.events, std::vector<std::string>{"dismiss host"});
    EXPECT_EQ(dismissedWithSlotEmpty, std::vector<bool>{true});
    // Nothing is up until the queue runs, which gives the host a turn to disappear before the
    // alert comes.
    EXPECT_FALSE(presenter.presentedID().has_value());  // not within this turn

    queues.runUntilIdle();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(presenter.presentedID(), "a");
    EXPECT_EQ(activations, 1);
    EXPECT_TRUE(alerts[0].first.destructive);
    // The answer is a button index, and the presenter turns it into the callback. For this
    // destructive prompt cancelIndex is 0 and confirmIndex is 1, so mixing them up would journal
    // "confirm a".
    alerts[0].second(alerts[0].first.buttons.cancelIndex);
    alerts[0].second(alerts[0].first.buttons.confirmIndex);  // a late second answer counts for nothing
    EXPECT_EQ(journal.events, (std::vector<std::string>{"dismiss host", "alert Unpair a?", "cancel a"}));
    EXPECT_FALSE(presenter.presentedID().has_value());
}

TEST_F(FloatingConfirmation, ASecondPromptWhileOneIsUpIsDropped) {
    router.setSlot(&slot);
    slot.present(journal.prompt("a"));
    queues.runUntilIdle();
    // "b" still leaves the slot, dismisses the host and activates the app, which is why
    // activations reaches 2. It then finds "a" up and is dropped with neither of its callbacks
    // run.
    slot.present(journal.prompt("b"));
    queues.runUntilIdle();
    EXPECT_EQ(alerts.size(), 1u);
    EXPECT_EQ(activations, 2);
    EXPECT_EQ(presenter.presentedID(), "a");
    alerts[0].second(alerts[0].first.buttons.confirmIndex);
    EXPECT_EQ(journal.events,
              (std::vector<std::string>{"dismiss host", "alert Unpair a?", "dismiss host", "confirm a"}));
}

TEST_F(FloatingConfirmation, APromptAlreadyThereIsNotTakenUpAndTheSheetTakesNothing) {
    // Presented before the router knows the slot. The router reacts to a change, not to what it
    // finds, so "a" stays where it is.
    slot.present(journal.prompt("a"));
    router.setSlot(&slot);
    queues.runUntilIdle();
    EXPECT_TRUE(slot.hasPrompt());
    EXPECT_TRUE(journal.events.empty());

    router.setFloating(false);
    // With floating off the router leaves the slot alone, and "b" simply replaces "a". The
    // replaced prompt gets no callback: the journal stays empty.
    slot.present(journal.prompt("b"));
    queues.runUntilIdle();
    EXPECT_EQ(slot.promptID(), "b");
    EXPECT_TRUE(journal.events.empty());
}

class ConfirmationView : public ::testing::Test {
protected:
    // Fixing the mode keeps the rendered colours independent of the system's setting.
    ConfirmationView() { appearance.setMode(Appearance::Mode::light); }
    Appearance appearance{nullptr};
    ViewHarness harness{appearance};
    Journal journal;
    ConfirmationSlot slot;
};

TEST_F(ConfirmationView, HostWithoutSettingsAsksInASheet) {
    ASSERT_TRUE(
        harness.loadQml("import QtQuick\nimport Ferrovel.Design\n"
                        "Item { width: 400; height: 300; property alias slot: host.slot\n"
                        "  ConfirmationHost { id: host; anchors.fill: parent }\n"
                        "}",
                        {{"slot", QVariant::fromValue(&slot)}}))
        << harness.errors().toStdString();
    // The same loaded view serves all three answers, so each pass also checks that the sheet can
    // open again after being closed.
    for (const char* answer : {"confirm", "escape", "cancel"}) {
        SCOPED_TRACE(answer);
        journal.events.clear();
        slot.present(journal.prompt("a", true));
        // The sheet's items are looked up after a frame, once the view has reacted to the prompt.
        ASSERT_TRUE(harness.waitForFrame());
        QQuickItem* confirm = harness.item("confirmationConfirm");
        ASSERT_NE(confirm, nullptr);
        ASSERT_TRUE(confirm->isVisible());
        const QStringList texts = harness.visibleTexts();
        EXPECT_TRUE(texts.contains("Unpair a?"));
        EXPECT_TRUE(texts.contains("It forgets the pairing."));
        const QList<QQuickItem*> buttons = harness.item("confirmationButtons")->childItems();
        ASSERT_EQ(buttons.size(), 2);
        // The sheet lists "Unpair" first even for this destructive prompt, unlike the alert, whose
        // order follows its default button.
        EXPECT_EQ(buttons[0]->property("text").toString(), "Unpair");
        EXPECT_EQ(buttons[1]->property("text").toString(), "Cancel");
        if (std::string(answer) == "confirm")
            harness.click("confirmationConfirm");
        else if (std::string(answer) == "cancel")
            harness.click("confirmationCancel");
        else
            harness.key(Qt::Key_Escape);
        EXPECT_FALSE(slot.hasPrompt());
        // Escape has to take the cancel path and run onCancel, not merely hide the sheet.
        EXPECT_EQ(journal.events,
                  std::vector<std::string>{std::string(answer) == "confirm" ? "confirm a" : "cancel a"});
        ASSERT_TRUE(harness.waitForFrame());
        EXPECT_FALSE(harness.visibleTexts().contains("Unpair a?"));
    }
}

// Searches the window's own object tree first and then below its content item. Returns null when
// neither holds the name, so callers check before using the result.
QQuickItem* itemIn(QQuickWindow* window, const char* name) {
    if (auto* item = window->findChild<QQuickItem*>(name))
        return item;
    return window->contentItem()->findChild<QQuickItem*>(name);
}

QQuickWindow* alertWindow() {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        // A closed window can stay in the list while hidden, so visibility is part of the test.
        // Null therefore means that no alert is showing.
        if (window->objectName() == "confirmationAlertWindow" && window->isVisible())
            return qobject_cast<QQuickWindow*>(window);
    }
    return nullptr;
}

TEST_F(ConfirmationView, AlertWindowReturnTakesTheDefaultButton) {
    platform::ManualDispatchQueueFactory queues;
    int activations = 0;
    // The live alert factory is used here in place of the recorder, so real windows open from the
    // harness's engine.
    ConfirmationWindowPresenter presenter([&] { ++activations; },
                                          ConfirmationWindowPresenter::alertWindows(harness.engine()));
    DesignModule::installConfirmations(harness.engine(), presenter, queues.mainQueue());
    ASSERT_TRUE(
        harness.loadQml("import QtQuick\nimport Ferrovel.Design\n"
                        "Item { width: 300; height: 200; property alias slot: host.slot\n"
                        "  Surface.confirmationPresentation: Surface.Floating\n"
                        "  ConfirmationHost { id: host }\n"
                        "}",
                        {{"slot", QVariant::fromValue(&slot)}}));
    struct Case {
        bool destructive;
        const char* first;
        const char* secondLabel;
        const char* onReturn;
    };
    for (const Case& c :
         {Case{true, "Cancel", "Unpair", "cancel a"}, Case{false, "Unpair", "Cancel", "confirm a"}}) {
        SCOPED_TRACE(c.destructive ? "destructive" : "ordinary");
        journal.events.clear();
        slot.present(journal.prompt("a", c.destructive));
        // Already empty before the queue runs: the floating surface has the router take the
        // prompt, and the host shows no sheet.
        EXPECT_FALSE(slot.hasPrompt());
        queues.runUntilIdle();
        QQuickWindow* window = alertWindow();
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->modality(), Qt::ApplicationModal);
        EXPECT_FALSE(slot.hasPrompt());
        QQuickItem* first = itemIn(window, "alertButton0");
        QQuickItem* secondButton = itemIn(window, "alertButton1");
        ASSERT_TRUE(first && secondButton);
        EXPECT_EQ(first->property("text").toString(), c.first);
        EXPECT_EQ(secondButton->property("text").toString(), c.secondLabel);
        ASSERT_NE(itemIn(window, "alertWarning"), nullptr);
        EXPECT_EQ(itemIn(window, "alertWarning")->isVisible(), c.destructive);
        EXPECT_EQ(itemIn(window, "alertTitle")->property("text").toString(), "Unpair a?");
        // Key events and the grab below need a window that is really on screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        EXPECT_FALSE(window->grabWindow().isNull());
        // Tab reaches both buttons, each with its ring; Return still takes the default.
        const std::vector<viewtest::FocusStop> stops = viewtest::tabWalk(*window, appearance.accent());
        EXPECT_EQ(viewtest::withoutRing(stops), "");
        EXPECT_EQ(viewtest::unreached(viewtest::tabbable(window->contentItem()), stops), "");
        EXPECT_EQ(stops.size(), 2u);
        // The Tab walk may have left the focus on a button, and Return would then press that one.
        // Moving the focus off the buttons makes Return test the window's default.
        window->contentItem()->childItems().front()->forceActiveFocus();
        QTest::keyClick(window, Qt::Key_Return);
        EXPECT_EQ(journal.events, std::vector<std::string>{c.onReturn});
        EXPECT_FALSE(presenter.presentedID().has_value());
        // The window may need further event-loop turns to go away. Waiting here stops the next
        // case from finding the old one through alertWindow().
        EXPECT_TRUE(QTest::qWaitFor([] { return alertWindow() == nullptr; }, 5000));
    }
    EXPECT_EQ(activations, 2);
}

}  // namespace
}  // namespace ferrovel
