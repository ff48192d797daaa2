// The connection request presenter over the model on the manual queues, with a recording window
// factory; then the live panel and its view, offscreen.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QScreen>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/DesignModule.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Pairing/ConnectionRequestPresenter.h"
#include "FerrovelApp/Pairing/ConnectionRequestWindow.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/tests/FocusWalk.h"
#include "FerrovelApp/tests/TwoModelsPairingFixture.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelSecurityTransport/Pairing/PairingCrypto.h"
#include "platform/Log/Logger.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel {
namespace {

// In nanoseconds, the unit the manual queues advance by.
constexpr uint64_t millisecond = 1'000'000;
const char* const announcement = "Connection request. Compare the words, then choose Pair or Deny.";

// What happened to one panel; it outlives the panel, which the presenter owns and drops.
struct PanelRecord {
    // The content the panel was opened with. Later updates go to shown, so an empty shown means
    // the panel has not been updated since it opened.
    ConnectionRequestContent first;
    std::vector<ConnectionRequestContent> shown;
    // The presenter's own callbacks, kept so that a test can press Pair, press Deny or close the
    // window without a real one.
    ConnectionRequestPanel::Answers answers;
    bool closed = false;
};

struct RecordedPanel final : ConnectionRequestPanel {
    std::shared_ptr<PanelRecord> record;
    explicit RecordedPanel(std::shared_ptr<PanelRecord> record) : record(std::move(record)) {}
    void update(const ConnectionRequestContent& content) override { record->shown.push_back(content); }
    void close() override { record->closed = true; }
    // There is no real view to announce from; the recording announcer ignores the element in any
    // case.
    QObject* accessibleElement() override { return nullptr; }
};

struct RecordingWindows final : ConnectionRequestWindows {
    std::vector<std::shared_ptr<PanelRecord>> opened;
    std::unique_ptr<ConnectionRequestPanel> open(const ConnectionRequestContent& content,
                                                 ConnectionRequestPanel::Answers answers) override {
        // The list and the panel share one record, so a test can still read closed after the
        // presenter has destroyed the panel.
        auto record = std::make_shared<PanelRecord>(PanelRecord{content, {}, std::move(answers), false});
        opened.push_back(record);
        return std::make_unique<RecordedPanel>(record);
    }
};

// The refusals the manager logged: each declined pairing tells its peer once.
size_t refusals(const platform::LogCapture& log) {
    const auto lines = log.lines();
    // Counting whole log lines shows a doubled refusal, which the model's state would hide, since
    // the request is gone after the first.
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("pairing refused (the user declined)") != std::string::npos;
    }));
}

struct RecordingAnnouncer final : AccessibilityAnnouncer {
    std::vector<std::pair<QString, AnnouncementPriority>> heard;
    void announce(QObject*, const QString& text, AnnouncementPriority priority) override {
        heard.emplace_back(text, priority);
    }
};

platform::NetworkEndpoint nowhere() {
    return platform::NetworkEndpoint::service("nobody", PairingViewModel::serviceType);
}

struct ConnectionRequest : ::testing::Test {
    // Declared first and so destroyed last: the model and the presenter use its queues and clock
    // until they are gone.
    platform::TestEnvironment test = platform::makeTestEnvironment(true);
    std::shared_ptr<PairingViewModel> model;
    std::shared_ptr<RecordingWindows> windows = std::make_shared<RecordingWindows>();
    std::shared_ptr<RecordingAnnouncer> announcer = std::make_shared<RecordingAnnouncer>();
    std::shared_ptr<ConnectionRequestPresenter> presenter;

    ConnectionRequest() {
        // The defaults are registered before the model is made, so that it starts from settings
        // that are already in place.
        SettingsDefaults::registerInto(*test.defaults);
        model = PairingViewModel::make(test.environment(), "m-model",
                                       {[] { return std::optional<std::string>("Studio"); }});
        presenter = ConnectionRequestPresenter::make(
            {model, windows, announcer, test.queues->mainQueue(), test.clock});
        presenter->start();
        pump();
    }
    // The presenter goes before the model it watches. The final pump then runs whatever they left
    // on the queues while the environment still exists.
    ~ConnectionRequest() override {
        presenter.reset();
        model.reset();
        pump();
    }
    // Runs queued work without moving the clock on. A panel opened by a pump is therefore still
    // inside the half second in which Pair takes no press.
    void pump() { test.queues->runUntilIdle(); }
    // Takes the path of a pairing that has reached its compare-the-words step. The code determines
    // the words, so another code for the same peer acts as a replacing request.
    void request(const std::string& peer, uint32_t code, const std::string& name) {
        model->handleDisplaySAS(peer, code, name, "m-" + name);
    }
    // at() throws for a panel that was not opened, so a wrong index fails the test instead of
    // reading past the end.
    PanelRecord& panel(size_t index = 0) { return *windows->opened.at(index); }
    // The request's session, in its pairing phase as a pairing's would be.
    void session(const std::string& key) { model->sessionManager()->connect(key, nowhere(), std::nullopt); }
};

TEST_F(ConnectionRequest, ARequestOpensOnePanelOnALaterTurnThatFollowsReplacements) {
    request("inbound-1", 0x010203, "Studio Mac mini");
    EXPECT_TRUE(windows->opened.empty()) << "not in the turn of the change";
    pump();
    ASSERT_EQ(windows->opened.size(), 1u);
    EXPECT_EQ(windows->opened[0]->first.request->deviceName, "Studio Mac mini");
    EXPECT_EQ(windows->opened[0]->first.request->words, PairingSAS::words(0x010203));
    ASSERT_EQ(announcer->heard.size(), 1u);
    EXPECT_EQ(announcer->heard[0].first, announcement);
    EXPECT_EQ(announcer->heard[0].second, AnnouncementPriority::high);

    // A replacing request: no second panel; the open one shows the new name and words.
    model->setPendingPairing(PendingPairing{"inbound-1", PairingSAS::words(0x0A0B0C), "Renamed"});
    // The replacement goes to the open panel through update(), which is why it appears in shown
    // and not as a second entry in opened.
    pump();
    EXPECT_EQ(windows->opened.size(), 1u);
    ASSERT_FALSE(panel().shown.empty());
    EXPECT_EQ(panel().shown.back().request->deviceName, "Renamed");
    EXPECT_EQ(panel().shown.back().request->words, PairingSAS::words(0x0A0B0C));

    // Gone, then back: the old panel closes and a fresh one opens, announced again.
    model->setPendingPairing(std::nullopt);
    // Checked before any pump: the panel is emptied in the same turn as the change, while closing
    // it waits for a later one.
    EXPECT_EQ(panel().shown.back().request, std::nullopt) << "nothing stale while it closes";
    // The new request arrives before the queue has run, so at the next turn a request is pending
    // again. The old panel must close all the same and not be reused for "Attic".
    model->setPendingPairing(PendingPairing{"inbound-2", {}, "Attic"});
    pump();
    EXPECT_TRUE(panel(0).closed);
    ASSERT_EQ(windows->opened.size(), 2u);
    EXPECT_EQ(windows->opened[1]->first.request->deviceName, "Attic");
    EXPECT_TRUE(presenter->isOpen());
    // Two panels, two announcements: the renamed request in between was shown but not announced.
    EXPECT_EQ(announcer->heard.size(), 2u);

    // Starting again replaces the subscription: one more change still opens nothing new.
    presenter->start();
    pump();
    // The "Attic" request is still pending when start() runs again; a second live subscription or
    // a fresh look at the model could have opened it twice.
    EXPECT_EQ(windows->opened.size(), 2u);
}

TEST_F(ConnectionRequest, DenyAndClosingByHandEachDeclineOnce) {
    platform::LogCapture log;
    // Connected under the same key as the request, because the refusal being counted is logged by
    // the session manager when that peer's pairing is declined.
    session("inbound-1");
    request("inbound-1", 0x010203, "Studio Mac mini");
    pump();
    panel().answers.deny();
    // The answer reaches the model within the call; no pump is needed before the request is gone.
    EXPECT_FALSE(model->pendingPairing());
    EXPECT_EQ(refusals(log), 1u);
    // The close that follows finds nothing pending.
    panel().answers.closing();
    EXPECT_EQ(refusals(log), 1u);
    pump();
    EXPECT_TRUE(panel().closed);
    EXPECT_FALSE(presenter->isOpen());

    // Closing by hand while the request is pending declines it as Deny does.
    request("inbound-1", 0x040506, "Studio Mac mini");
    pump();
    ASSERT_EQ(windows->opened.size(), 2u);
    // The first session was refused above, so the key is connected again before the second
    // decline, and the count can rise from 1 to 2.
    session("inbound-1");
    panel(1).answers.closing();
    EXPECT_FALSE(model->pendingPairing());
    EXPECT_EQ(refusals(log), 2u);
    EXPECT_TRUE(presenter->isOpen()) << "dropped only when the model's change arrives";
    pump();
    EXPECT_FALSE(presenter->isOpen());
}

TEST_F(ConnectionRequest, PairTakesNoPressForHalfASecondAfterShowingOrAReplacement) {
    struct Case {
        const char* what;
        // Measured from the panel's first showing, not from the replacement: a press at 1,300 ms
        // after a replacement at 1,000 ms comes 300 ms into the new wait and is refused, one at
        // 1,600 ms comes 600 ms in and counts.
        uint64_t pressAt;  // since the panel showed
        std::optional<uint64_t> replacedAt;
        bool deny;
        bool answered;
    };
    const Case cases[] = {
        {"Pair at 0.3 s", 300 * millisecond, std::nullopt, false, false},
        {"Pair at 0.6 s", 600 * millisecond, std::nullopt, false, true},
        {"Pair at 1.3 s after a replacement at 1.0 s", 1300 * millisecond, 1000 * millisecond, false, false},
        {"Pair at 1.6 s after a replacement at 1.0 s", 1600 * millisecond, 1000 * millisecond, false, true},
        {"Deny at 0.1 s", 100 * millisecond, std::nullopt, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        request("inbound-1", 0x010203, "Studio Mac mini");
        pump();
        ASSERT_TRUE(presenter->isOpen());
        // Each pass opens its own panel, because the previous one was closed at the end of the
        // loop; the last record is the current one.
        PanelRecord& shown = *windows->opened.back();
        EXPECT_FALSE(presenter->content().pairArmed);
        uint64_t at = 0;
        if (c.replacedAt) {
            test.queues->advance(*c.replacedAt);
            at = *c.replacedAt;
            // One second without a change has armed the button, so the disarming below is due to
            // the replacement and not to a guard that was still running.
            EXPECT_TRUE(presenter->content().pairArmed);
            request("inbound-1", 0x0A0B0C, "Studio Mac mini");
            // No pump in between: the button must go dead in the same turn as the words change, or
            // a press meant for the old words could accept the new ones.
            EXPECT_FALSE(shown.shown.back().pairArmed) << "the button looks disabled again";
        }
        // The part of the time not yet used up: 1,300 − 1,000 leaves 300 ms after a replacement,
        // and without one the full pressAt.
        test.queues->advance(c.pressAt - at);
        // An empty shown means no update came, and the panel opened unarmed, so it counts as
        // false; that is the Deny case at 100 ms. Otherwise the last update must say armed exactly
        // from 500 ms on.
        EXPECT_EQ(shown.shown.empty() ? false : shown.shown.back().pairArmed,
                  c.pressAt - at >= 500 * millisecond);
        if (c.deny)
            shown.answers.deny();
        else
            shown.answers.pair();
        pump();
        // A press that came too early leaves the request pending, so the user can still press Pair
        // later. Deny is not held back by the guard.
        EXPECT_EQ(!model->pendingPairing(), c.answered);
        // Clears what a refused press left behind, so the next case starts without a request and
        // with no panel open.
        model->setPendingPairing(std::nullopt);
        pump();
        ASSERT_FALSE(presenter->isOpen());
    }
}

// Two Macs whose host names are the same and whose broadcast names differ: the Mac that asks compares
// the words under the name it chose the other by and gets no request window; only the Mac asked does.
struct SameHostNamesPairing : modeltest::TwoModelsPairingFixture {
    // Each side is given its host name and then its broadcast name. With "vm" on both, a name
    // taken from the host would not tell the two apart.
    SameHostNamesPairing() : TwoModelsPairingFixture({"vm", "Desk A"}, {"vm", "Desk B"}) {}
};

TEST_F(SameHostNamesPairing, TheAskingMacSeesTheNameItChoseAndOnlyTheAskedMacOpensTheRequest) {
    const auto windowsA = std::make_shared<RecordingWindows>();
    const auto windowsB = std::make_shared<RecordingWindows>();
    // Each model gets its own presenter and window list, so it is clear which side opened a
    // window. No announcer is passed, as this test does not look at announcements.
    auto presenterA =
        ConnectionRequestPresenter::make({a, windowsA, nullptr, live->mainQueue(), live->clock()});
    auto presenterB =
        ConnectionRequestPresenter::make({b, windowsB, nullptr, live->mainQueue(), live->clock()});
    presenterA->start();
    presenterB->start();

    // B knows A as a person at B sees it: by what A advertises.
    const std::string hashOfA = DiscoveryTXT::serviceInstanceName(a->machineID());
    // B has to have discovered A before the pairing starts; the advertised name it is expected to
    // show comes from that discovery.
    ASSERT_TRUE(pumpUntil([&] {
        for (const DiscoveredPeer& peer : b->discoveredPeers())
            if (peer.machineIDHash == hashOfA)
                return true;
        return false;
    }));
    ASSERT_TRUE(startPairing());
    EXPECT_EQ(a->pendingPairing()->deviceName, "Desk B");
    EXPECT_EQ(b->pendingPairing()->deviceName, "Desk A") << "the asking Mac by its advertised name, not \"vm\"";
    ASSERT_TRUE(pumpUntil([&] { return presenterB->isOpen(); }));
    // Gives presenter A a further chance to open a window, so that the checks that it did not are
    // not simply made too early.
    pump();
    EXPECT_FALSE(presenterA->isOpen());
    EXPECT_TRUE(windowsA->opened.empty()) << "the Mac that asked is not asked back";
    ASSERT_EQ(windowsB->opened.size(), 1u);
    // Both sides must show the same words, since comparing them is what the users are asked to do.
    EXPECT_EQ(windowsB->opened[0]->first.request->words, a->pendingPairing()->words);
    EXPECT_EQ(windowsB->opened[0]->first.request->deviceName, "Desk A");

    // The asking side accepts through its model, as it has no request window to press Pair in. The
    // pairing needs B's answer as well.
    a->acceptPendingPairing();
    // The asked Mac answers in its window, once the stray-click guard lets Pair through.
    ASSERT_TRUE(pumpUntil([&] { return presenterB->content().pairArmed; }));
    presenterB->pairPressed();
    ASSERT_TRUE(paired());
    EXPECT_TRUE(pumpUntil([&] { return !presenterB->isOpen(); }));
    EXPECT_TRUE(windowsA->opened.empty());
    presenterA.reset();
    presenterB.reset();
}

// The live panel and its view, offscreen.
struct ConnectionRequestWindow : ::testing::Test {
    Appearance appearance{nullptr};
    QQmlEngine engine;
    std::vector<std::string> answers;

    // The design module is installed before a panel is made, because the panel's QML loads through
    // this engine.
    ConnectionRequestWindow() {
        appearance.setMode(Appearance::Mode::light);
        DesignModule::install(engine, appearance);
    }
    std::unique_ptr<QuickConnectionRequestPanel> open(std::vector<std::string> words) {
        // The trailing true is pairArmed, so Pair can be pressed at once; the half-second guard
        // belongs to the presenter, which these tests leave out.
        ConnectionRequestContent content{PendingPairing{"inbound-1", std::move(words), "Studio Mac mini"},
                                         true};
        return QuickConnectionRequestPanel::make(
            engine, content,
            {[this] { answers.push_back("pair"); }, [this] { answers.push_back("deny"); },
             [this] { answers.push_back("closing"); }});
    }
    // Depth-first over childItems, the visual tree, starting with the item itself. findChild would
    // follow QObject parents instead, which need not match. Returns null when no item has the
    // name.
    static QQuickItem* find(QQuickItem* at, const QString& name) {
        if (at->objectName() == name)
            return at;
        for (QQuickItem* child : at->childItems())
            if (QQuickItem* found = find(child, name))
                return found;
        return nullptr;
    }
};

TEST_F(ConnectionRequestWindow, ShowsCentredInFrontWithTheKeyboardSoEscapeDeniesAndTabReachesPair) {
    auto panel = open({"amber", "falcon", "river"});
    ASSERT_TRUE(panel);
    QQuickWindow& window = panel->window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.title(), "Connection Request");
    for (const Qt::WindowType flag :
         {Qt::Tool, Qt::WindowStaysOnTopHint, Qt::WindowCloseButtonHint, Qt::CustomizeWindowHint})
        EXPECT_TRUE(window.flags().testFlag(flag)) << flag;
    EXPECT_FALSE(window.flags().testFlag(Qt::WindowDoesNotAcceptFocus)) << "it takes the keyboard as it opens";
    EXPECT_FALSE(window.flags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(window.flags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(window.width(), 380);
    const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
    // A tolerance of two pixels in total allows for rounding when odd sizes are halved.
    EXPECT_LE((window.geometry().center() - visible.center()).manhattanLength(), 2);
    // The focus is on the view itself and not on a button, which is what leaves the Return below
    // without effect.
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel->view()->hasActiveFocus(); }, 2000));

    // Return on no button answers nothing: a keystroke meant for another window pairs no Mac.
    QTest::keyClick(&window, Qt::Key_Return);
    EXPECT_TRUE(answers.empty());
    // Tab reaches Deny and then Pair, each with its ring; Return presses the one it is on.
    std::vector<std::string> reached;
    // Ten steps bound the walk, so an unreachable Pair button fails the check below instead of
    // looping for ever.
    for (int i = 0; i < 10 && (!window.activeFocusItem() || window.activeFocusItem()->objectName() != "requestPair");
         ++i) {
        QTest::keyClick(&window, Qt::Key_Tab);
        if (QQuickItem* focused = window.activeFocusItem()) {
            reached.push_back(focused->objectName().toStdString());
            EXPECT_TRUE(viewtest::showsFocus(focused, appearance.accent())) << reached.back();
        }
    }
    EXPECT_NE(std::find(reached.begin(), reached.end(), "requestDeny"), reached.end());
    ASSERT_EQ(reached.back(), "requestPair");
    QTest::keyClick(&window, Qt::Key_Return);
    EXPECT_EQ(answers, std::vector<std::string>{"pair"});
    // The window is still open after Pair: the panel only reports answers, and closing it is left
    // to its owner. That lets one window show both keys working.
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_EQ(answers, (std::vector<std::string>{"pair", "deny"}));
    answers.clear();

    // The buttons answer; closing by hand is reported, closing for the presenter is not.
    QTest::mouseClick(
        &window, Qt::LeftButton, {},
        find(panel->view(), "requestPair")->mapRectToScene(QRectF(0, 0, 4, 4)).center().toPoint());
    window.close();
    EXPECT_EQ(answers, (std::vector<std::string>{"pair", "closing"}));
    // Shown again so that panel->close() has a visible window to hide. The count stays at 2: if
    // this reported closing() too, the presenter would take its own close for a user declining.
    window.show();
    panel->close();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(answers.size(), 2u);
}

TEST_F(ConnectionRequestWindow, ADisarmedPairButtonTakesNoClickAndAnEmptyWordListKeepsBothButtons) {
    // Opened armed, so the first checks see both buttons in their normal state; with no words
    // there is no chip at all, not an empty one.
    auto panel = open({});
    ASSERT_TRUE(panel);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel->window()));
    QQuickItem* pair = find(panel->view(), "requestPair");
    ASSERT_TRUE(pair && find(panel->view(), "requestDeny"));
    EXPECT_TRUE(pair->isVisible());
    EXPECT_TRUE(find(panel->view(), "requestDeny")->isVisible());
    EXPECT_EQ(find(panel->view(), "requestWord"), nullptr);

    panel->update({PendingPairing{"inbound-1", {}, "Studio Mac mini"}, false});
    // Looks at the same item found before the update: the view changes in place and is not built
    // again.
    EXPECT_FALSE(pair->isEnabled());
    QTest::mouseClick(&panel->window(), Qt::LeftButton, {},
                      pair->mapRectToScene(QRectF(0, 0, 4, 4)).center().toPoint());
    EXPECT_TRUE(answers.empty());

    // Without a request the view is a clear strip.
    panel->update({});
    // The height shrinks to 1 and the content hides, but the width stays 380, so the panel keeps
    // its width while the presenter has yet to close it.
    EXPECT_EQ(panel->view()->implicitHeight(), 1);
    EXPECT_EQ(panel->view()->implicitWidth(), 380);
    EXPECT_FALSE(find(panel->view(), "requestContent")->isVisible());
}

TEST(ConnectionRequestView, RendersTheRequestingMacAndItsWords) {
    Appearance appearance(nullptr);
    appearance.setMode(Appearance::Mode::light);
    ViewHarness harness(appearance);
    ASSERT_TRUE(
        harness.loadComponent("ConnectionRequestView", {{"hasRequest", true},
                                                        {"deviceName", "Studio Mac mini"},
                                                        {"initials", "SM"},
                                                        {"words", QStringList{"amber", "falcon", "river"}}}))
        << harness.errors().toStdString();
    ASSERT_TRUE(harness.waitForFrame());
    const QImage image = harness.grab();
    testsupport::TemporaryFolder folder;
    // Saved and read back from a temporary folder, which shows that the grab gives a usable
    // picture and leaves no file behind.
    const QString path = QString::fromStdString((folder.path() / "request.png").string());
    ASSERT_TRUE(image.save(path));
    const QImage saved(path);
    EXPECT_EQ(saved.width(), 380);
    EXPECT_GT(saved.height(), 100);

    const QStringList texts = harness.visibleTexts();
    for (const char* text : {"Studio Mac mini", "wants to connect to this computer",
                             "Confirm these words match on the other computer:", "Deny", "Pair"})
        EXPECT_TRUE(texts.contains(text)) << text;
    // The initials are handed in with the other properties; the view passes them on to the avatar.
    EXPECT_EQ(harness.find("requestAvatar")->property("initials").toString(), "SM");
    EXPECT_EQ(harness.find("requestAvatar")->property("size").toDouble(), 46);
    // The name comes from the other computer. Plain text shows any markup in it literally instead
    // of rendering it.
    EXPECT_EQ(harness.find("requestName")->property("textFormat").toInt(), int(Qt::PlainText));
    // The chips in order, left to right.
    QStringList chips;
    // Starts below zero so that a first chip at x = 0 passes the strict comparison.
    double lastX = -1;
    for (QQuickItem* chip : harness.item("requestWords")->childItems()) {
        // The row's children can include items that are not chips, and those must not enter the
        // order check.
        if (chip->objectName() != "requestWord")
            continue;
        EXPECT_GT(chip->x(), lastX);
        lastX = chip->x();
        chips.push_back(chip->property("text").toString());
        EXPECT_TRUE(chip->property("selectable").toBool());
    }
    EXPECT_EQ(chips, (QStringList{"amber", "falcon", "river"}));
    EXPECT_TRUE(harness.item("requestPair"));
    EXPECT_TRUE(harness.item("requestDeny"));
    EXPECT_GT(harness.geometry("requestPair").left(), harness.geometry("requestDeny").right())
        << "Pair last, right-aligned";
    // The panel is 380 wide, so a right edge at 360 leaves a margin of 20.
    EXPECT_NEAR(harness.geometry("requestPair").right(), 360, 1);
}

// The name is where the user tells which Mac is asking: a long one wraps inside the panel, whole.
TEST(ConnectionRequestView, ShowsALongMacNameWholeOnWrappedLines) {
    const QString name = QStringLiteral("Somebody Else's Extremely Long Mac Name That Keeps Going On Pas");
    // Pins the length, so that an edit to the text cannot quietly turn this into a test of a short
    // name.
    ASSERT_EQ(name.size(), 63);
    Appearance appearance(nullptr);
    appearance.setMode(Appearance::Mode::light);
    ViewHarness harness(appearance);
    ASSERT_TRUE(harness.loadComponent(
        "ConnectionRequestView",
        {{"hasRequest", true}, {"deviceName", name}, {"initials", "SE"}, {"words", QStringList{"amber"}}}))
        << harness.errors().toStdString();
    ASSERT_TRUE(harness.waitForFrame());
    QQuickItem* shown = harness.item("requestName");
    ASSERT_TRUE(shown);
    // Neither cut nor elided: the wrapped lines have to hold the whole name, and a line count
    // above 1 shows that it really wrapped.
    EXPECT_FALSE(shown->property("truncated").toBool());
    EXPECT_GT(shown->property("lineCount").toInt(), 1);
    EXPECT_TRUE(harness.visibleTexts().contains(name));
    const QRectF nameRect = harness.geometry(shown);
    // Text is measured in fractions of a pixel, hence the half pixel allowed here and in the
    // checks below.
    EXPECT_LE(shown->property("contentWidth").toDouble(), shown->width() + 0.5);
    EXPECT_LE(nameRect.right(), 360.5) << "inside the panel's margin";
    EXPECT_GE(shown->height() + 0.5, shown->property("contentHeight").toDouble());
    // The extra lines must push the subtitle and the words box down; with fixed positions a tall
    // name would overlap them.
    EXPECT_LE(nameRect.bottom(), harness.geometry("requestSubtitle").top() + 0.5);
    EXPECT_LE(harness.geometry("requestHeader").bottom(), harness.geometry("requestWordsBox").top() + 0.5);
}

}  // namespace
}  // namespace ferrovel
