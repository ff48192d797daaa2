/*
 * Tests the menu bar panel from its geometry rules up to its behaviour under clicks, menus and
 * focus changes. The first tests feed tables of rectangles and points to the root QML item and to
 * plain placement functions. The later ones share PanelFixture, which wires a real
 * FerrovelStatusItemController to an in-memory status bar, hand-driven queues and clock, and a
 * small QML content item. Such a test makes a controller, opens the panel by activating the bar's
 * item, changes one input and then reads the window's geometry, the controller's state or the
 * captured trace lines. Time passes only where a test advances the queues or the clock, so delays
 * are checked to the millisecond.
 */
#include <gtest/gtest.h>

#include <QCursor>
#include <QMenu>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QWindow>

#include <memory>
#include <string>
#include <vector>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/DesignModule.h"
#include "FerrovelApp/Design/Surface.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Shell/FerrovelStatusItemController.h"
#include "FerrovelApp/Shell/MenuBarPanel.h"
#include "FerrovelApp/tests/TraceCapture.h"
#include "platform/AppKit/PanelWindows.h"
#include "testsupport/Nanoseconds.h"

using namespace ferrovel;
using platform::InMemoryStatusBar;

namespace {

using ferrovel::nanoseconds::ms;

// A stand-in for the panel's content: a fixed implicit size, a card-coloured plate inside the inset
// it reads from its host, and the host's values mirrored so a test can read them.
constexpr const char* fixtureContent = R"(
import QtQuick
import Ferrovel.Design
Item {
    objectName: "fixtureContent"
    implicitWidth: 436
    implicitHeight: 400
    readonly property bool hostShown: Surface.hostVisible
    readonly property bool animates: Surface.disclosureAnimates
    readonly property real inset: Surface.cardInset
    function expand() { Surface.preExpand(); }
    Rectangle {
        objectName: "fixtureCard"
        anchors.fill: parent
        anchors.margins: Surface.cardInset
        radius: 16
        color: "#f4efe6"
        border.color: "#d8cfbf"
        Text { x: 16; y: 14; text: "Panel content"; font.pixelSize: 15 }
    }
}
)";

// One row for the root item: bounds and liveHeight are set on it, content and card are the
// rectangles it must then report. A liveHeight of 0 stands for no live height.
struct RootCase {
    const char* what;
    QSizeF bounds;
    qreal liveHeight;
    QRectF content;
    QRectF card;
};

// The content rectangle starts at the top with the full width and takes the live height, capped by
// the bounds. The card is that rectangle less 58 on each side: 400 x 300 gives 400 - 116 = 284 by
// 300 - 116 = 184. A side shorter than 116 gives a card side of 0, never a negative one.
TEST(MenuBarPanelRoot, HangsTheContentFromTheTopAndInsetsTheCard) {
    Appearance appearance(nullptr);
    ViewHarness harness(appearance);
    // The empty Item is the content under test. It has no size of its own, so any height it shows
    // later was given to it by the host.
    ASSERT_TRUE(harness.loadQml("import QtQuick\nimport Ferrovel.App\nMenuBarPanelRoot { Item {} }\n", {},
                                QSize(400, 600)))
        << harness.errors().toStdString();
    QObject* root = harness.rootObject();
    const RootCase cases[] = {
        {"a live height", {400, 600}, 300, {0, 0, 400, 300}, {58, 58, 284, 184}},
        {"no live height: the whole height", {400, 600}, 0, {0, 0, 400, 600}, {58, 58, 284, 484}},
        {"taller than the bounds: the bounds", {400, 600}, 900, {0, 0, 400, 600}, {58, 58, 284, 484}},
        {"narrower than two insets", {100, 600}, 300, {0, 0, 100, 300}, {58, 58, 0, 184}},
        {"shorter than two insets", {400, 600}, 80, {0, 0, 400, 80}, {58, 58, 284, 0}},
    };
    // One root item serves all the rows, so each row sets width, height and liveHeight again and
    // nothing carries over from the row before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        root->setProperty("width", c.bounds.width());
        root->setProperty("height", c.bounds.height());
        root->setProperty("liveHeight", c.liveHeight);
        EXPECT_EQ(root->property("contentRect").toRectF(), c.content);
        EXPECT_EQ(root->property("cardRect").toRectF(), c.card);
        // The reported rectangle and the host item's real geometry are compared separately, since
        // the property could be right while the item is laid out differently.
        EXPECT_EQ(harness.geometry("panelContentHost"), c.content);
        EXPECT_EQ(
            harness.rootItem()->findChild<QQuickItem*>("panelContentHost")->childItems().at(0)->height(),
            c.content.height())
            << "the content fills its rectangle";
    }
}

// The walk starts at the window itself and climbs through transient parents, comparing at most
// eight windows. A limit keeps the walk finite however long the chain is.
TEST(WindowAncestry, FollowsTransientParentsForAtMostEightWindows) {
    QWindow target;
    QWindow sheet;
    sheet.setTransientParent(&target);
    QWindow childOfSheet;
    childOfSheet.setTransientParent(&sheet);
    QWindow unrelated;
    // chain[i] hangs i + 1 levels below the target.
    std::vector<std::unique_ptr<QWindow>> chain;
    // Level 0 hangs directly from the target and each later window from the one before, so
    // chain[6] is 7 levels down and chain[7] is 8.
    for (int level = 0; level < 8; ++level) {
        chain.push_back(std::make_unique<QWindow>());
        chain.back()->setTransientParent(level == 0 ? &target : chain[level - 1].get());
    }
    EXPECT_TRUE(platform::isWindow(&target, &target));
    EXPECT_TRUE(platform::isWindow(&sheet, &target));
    EXPECT_TRUE(platform::isWindow(&childOfSheet, &target));
    // Compared are chain[6], its six ancestors chain[5] to chain[0], and then the target as number
    // eight. From chain[7] the target would be the ninth, so the next check expects false.
    EXPECT_TRUE(platform::isWindow(chain[6].get(), &target)) << "7 levels: the 8th window compared";
    EXPECT_FALSE(platform::isWindow(chain[7].get(), &target)) << "8 levels down";
    EXPECT_FALSE(platform::isWindow(&target, &sheet)) << "a parent does not hang from its child";
    EXPECT_FALSE(platform::isWindow(&unrelated, &target));
    EXPECT_FALSE(platform::isWindow(nullptr, &target));
}

// The window is larger than the card by cardInset (58) on each side, and placement works on the
// card. For the item at 700 the centre is 712, so x is 712 - 218 = 494; the card's top is 24 + 5 =
// 29, so the window's y is 29 - 58 = -29. A negative window position is therefore normal here.
TEST(MenuBarPanelPlacement, CentresTheCardUnderTheAnchorInsideTheScreen) {
    using namespace MenuBarPanelPlacement;
    const QRect screen(0, 0, 1600, 1000);
    struct Case {
        const char* what;
        QRect anchor;
        QSize size;
        std::optional<QRect> visible;
        QRect expected;
        // True when the panel hangs above its anchor instead of below it.
        bool above;
    };
    // The clamp keeps the card 12 from the screen's sides. On the left x + 58 = 12 gives -46; on
    // the right x + 436 - 58 = 1588 gives 1210. A card of 1800 - 116 = 1684 cannot fit in 1576, so
    // the window is centred on the screen instead: (1600 - 1800) / 2 = -100. Without a screen the
    // centred value 1592 - 218 = 1374 stays.
    const Case cases[] = {
        {"centred under the item, card top 5 below it",
         {700, 0, 24, 24},
         {436, 500},
         screen,
         {494, -29, 436, 500},
         false},
        {"at the right edge", {1580, 0, 24, 24}, {436, 500}, screen, {1210, -29, 436, 500}, false},
        {"at the left edge", {0, 0, 24, 24}, {436, 500}, screen, {-46, -29, 436, 500}, false},
        {"wider than the screen allows",
         {700, 0, 24, 24},
         {1800, 500},
         screen,
         {-100, -29, 1800, 500},
         false},
        {"no screen: no clamp", {1580, 0, 24, 24}, {436, 500}, std::nullopt, {1374, -29, 436, 500}, false},
        {"a tray at the bottom", {700, 976, 24, 24}, {436, 500}, screen, {494, 529, 436, 500}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The same cardInset goes in here and into the checks below; the expected numbers in the
        // table hold for an inset of 58 only.
        const Frame placed = frame(c.anchor, c.size, c.visible, cardInset);
        EXPECT_EQ(placed.rect, c.expected);
        EXPECT_EQ(placed.above, c.above);
    }
    // The right edge: the card ends 12 inside the visible frame and the window 46 beyond it.
    const QRect right = frame({1580, 0, 24, 24}, {436, 500}, screen, cardInset).rect;
    // x() + width() is used because QRect::right() is one less than the true edge.
    EXPECT_EQ(right.x() + right.width() - cardInset, 1600 - 12);
    EXPECT_EQ(right.x() + right.width(), 1600 + 46);
    // Hung above, the card's bottom edge is 5 above the item.
    const QRect above = frame({700, 976, 24, 24}, {436, 500}, screen, cardInset).rect;
    // With the window at y 529 and 500 high its bottom is 1029, and 1029 - 58 = 971, which is 976
    // - 5.
    EXPECT_EQ(above.y() + above.height() - cardInset, 976 - 5);

    // The allowance is the visible height less 24, but at least 240: 1000 gives 976, while 250
    // would give 226 and is raised to 240. With no screen, or one of height 0, it is 800.
    EXPECT_EQ(heightAllowance(QRect(0, 0, 1600, 1000)), 976);
    EXPECT_EQ(heightAllowance(QRect(0, 0, 1600, 250)), 240);
    EXPECT_EQ(heightAllowance(std::nullopt), 800);
    EXPECT_EQ(heightAllowance(QRect(0, 0, 1600, 0)), 800);
}

// A panel grown where it opened keeps its card on screen: moved up until the card ends at the visible
// frame's bottom, never so far that the card's top leaves the frame.
TEST(MenuBarPanelPlacement, AGrownPanelIsMovedBackOnScreen) {
    using namespace MenuBarPanelPlacement;
    // The frame's bottom is at 40 + 960 = 1000, and its top is not 0, so a rule that mixed up top
    // offset and height would show in the results.
    const QRect screen(0, 40, 1600, 960);  // a bar of 40 along the top
    struct Case {
        const char* what;
        QRect frame;
        std::optional<QRect> visible;
        QRect expected;
    };
    // The card's bottom is y + height - 58: 558 + 500 - 58 = 1000 just fits, and 758 gives 1200,
    // so the window moves up by 200. The 1200 high window ends at 1442; moving it up by 442 would
    // push the card's top above the frame, so it stops at 40 - 58 = -18. Where top and bottom
    // cannot both fit, the top wins.
    const Case cases[] = {
        {"inside: unmoved", {494, 300, 436, 500}, screen, {494, 300, 436, 500}},
        {"card ending at the bottom exactly: unmoved", {494, 558, 436, 500}, screen, {494, 558, 436, 500}},
        {"card 200 past the bottom: up by 200", {494, 758, 436, 500}, screen, {494, 558, 436, 500}},
        {"taller than the frame: the card's top at its top",
         {494, 300, 436, 1200},
         screen,
         {494, 40 - cardInset, 436, 1200}},
        {"above the top: moved down", {494, -200, 436, 500}, screen, {494, 40 - cardInset, 436, 500}},
        {"no screen: unmoved", {494, 758, 436, 500}, std::nullopt, {494, 758, 436, 500}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(keptInside(c.frame, c.visible, cardInset), c.expected);
    }
}

// The item as found from the point of a click the tray reported.
TEST(MenuBarPanelPlacement, TheItemIsFoundFromTheClicksPoint) {
    using namespace MenuBarPanelPlacement;
    // The visible frame leaves out the desktop's bars, so a point outside it lies in a bar. That
    // is how the tests below tell a top bar from a bottom one.
    const QRect underTopBar(0, 28, 1600, 972);     // a desktop panel of 28 along the top
    const QRect overBottomBar(0, 0, 1600, 970);    // and one of 30 along the bottom
    struct Case {
        const char* what;
        QPoint point;
        std::optional<QRect> visible;
        QRect expected;
    };
    // The base is a 24 square centred on the point, stretched as far as the bar's inner edge. For
    // y 14 the square runs from 2 to 26 and grows to 28, so its height is 26. For y 985 it runs
    // from 973 to 997 and its top moves up to 970, so its height is 27.
    const Case cases[] = {
        {"a point inside the visible frame: a square around it", {800, 300}, underTopBar, {788, 288, 24, 24}},
        {"no screen known: a square around it", {800, 10}, std::nullopt, {788, -2, 24, 24}},
        {"in the top bar: down to the bar's lower edge", {800, 14}, underTopBar, {788, 2, 24, 26}},
        {"at the bar's very top: at least a square", {800, 0}, underTopBar, {788, -12, 24, 40}},
        {"in the bottom bar: from the bar's upper edge", {800, 985}, overBottomBar, {788, 970, 24, 27}},
        {"at the bar's very bottom", {800, 999}, overBottomBar, {788, 970, 24, 41}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(anchorAt(c.point, 24, c.visible), c.expected);
    }
    // Under a top bar the card opens 5 below the bar, whatever part of the item was clicked.
    for (const int y : {0, 14, 27})
        EXPECT_EQ(frame(anchorAt({800, y}, 24, underTopBar), {436, 500}, underTopBar, cardInset).rect.y(),
                  28 + 5 - cardInset)
            << y;
    // Over a bottom bar it hangs above the bar.
    const Frame above = frame(anchorAt({800, 985}, 24, overBottomBar), {436, 500}, overBottomBar, cardInset);
    // The stretched item starts at the bar's upper edge, 970, which is why the card ends at 965
    // and not 5 above the clicked point.
    EXPECT_TRUE(above.above);
    EXPECT_EQ(above.rect.y() + above.rect.height() - cardInset, 970 - 5);
}

// Opened before the tray said where the item is: at the right end of the desktop's panel.
TEST(MenuBarPanelPlacement, WithNothingKnownTheItemIsLookedForWhereStatusAreasSit) {
    using namespace MenuBarPanelPlacement;
    const QRect screen(0, 0, 1600, 1000);
    struct Case {
        const char* what;
        QRect screen;
        QRect visible;
        QPoint expected;
    };
    // The last row starts at x 1600, so the guess must count from the screen's own right edge:
    // 1600 + 1280 - 24 = 2856.
    const Case cases[] = {
        {"a panel along the top", screen, {0, 28, 1600, 972}, {1576, 14}},
        {"a panel along the bottom", screen, {0, 0, 1600, 970}, {1576, 985}},
        {"panels along both: the top one", screen, {0, 28, 1600, 942}, {1576, 14}},
        {"no panel strip: the top right corner", screen, screen, {1576, 0}},
        {"a second screen to the right, panel on top", {1600, 0, 1280, 800}, {1600, 30, 1280, 770}, {2856, 15}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(statusAreaGuess(c.screen, c.visible, 24), c.expected);
    }
    // The panel then opens just under the top bar, or hung above the bottom one, inside the screen.
    const QRect underTopBar(0, 28, 1600, 972);
    // This chains the three steps used when nothing is known: guess a point, make an item
    // rectangle around it, place the panel by that rectangle.
    const Frame top = frame(anchorAt(statusAreaGuess(screen, underTopBar, 24), 24, underTopBar), {436, 500},
                            underTopBar, cardInset);
    EXPECT_EQ(top.rect.y(), 28 + 5 - cardInset);
    // The centred panel would pass the right margin and is clamped to x 1210. QRect::right() is
    // then 1645, and 1645 - 58 = 1587 stays within 1588.
    EXPECT_LE(top.rect.right() - cardInset, 1600 - screenMargin);
    const QRect overBottomBar(0, 0, 1600, 970);
    const Frame bottom = frame(anchorAt(statusAreaGuess(screen, overBottomBar, 24), 24, overBottomBar),
                               {436, 500}, overBottomBar, cardInset);
    EXPECT_TRUE(bottom.above);
    EXPECT_EQ(bottom.rect.y() + bottom.rect.height() - cardInset, 970 - 5);
}

// The shadow margin belongs to the panel's own window yet counts as outside, because only the card
// looks like the panel to the user. The status item does not close here, as its own activation
// already toggles the panel.
TEST(PanelClickTarget, OnlyTheCardTheItemAndAttachedWindowsKeepThePanelOpen) {
    const std::pair<PanelClickTarget, bool> cases[] = {
        {PanelClickTarget::anotherApp, true},           {PanelClickTarget::statusItem, false},
        {PanelClickTarget::panelCard, false},           {PanelClickTarget::panelShadowMargin, true},
        {PanelClickTarget::panelAttachedWindow, false}, {PanelClickTarget::otherWindowInThisApp, true},
    };
    for (const auto& [target, closes] : cases)
        EXPECT_EQ(closesPanel(target), closes) << name(target);
}

// The shared set-up. Controllers are made as locals of each test, so they are destroyed before the
// fixture members their callbacks refer to.
struct PanelFixture : ::testing::Test {
    platform::TestEnvironment test = platform::makeTestEnvironment();
    std::shared_ptr<PairingViewModel> model;
    std::shared_ptr<InMemoryStatusBar> bar = std::make_shared<InMemoryStatusBar>();
    std::shared_ptr<platform::MenuTracking> tracking = std::make_shared<platform::MenuTracking>();
    std::shared_ptr<platform::ManualAppActivation> activation =
        std::make_shared<platform::ManualAppActivation>();
    Appearance appearance{nullptr};
    // Declared before content, so it is destroyed after the fixture's own reference to the
    // component that was created with it.
    QQmlEngine engine;
    std::shared_ptr<QQmlComponent> content;
    // The visible frame handed to the controller. The callback in make() reads this member at each
    // call, so a test may change it after the controller exists.
    std::optional<QRect> screen = QRect(0, 0, 1600, 1000);
    TraceCapture trace;

    PanelFixture() {
        SettingsDefaults::registerInto(*test.defaults);
        // Has to run before content is given its source, which imports Ferrovel.Design and could
        // not be resolved otherwise.
        DesignModule::install(engine, appearance);
        model = PairingViewModel::make(test.environment(), "m-self",
                                       {[] { return std::optional<std::string>("Here"); }});
        content = std::make_shared<QQmlComponent>(&engine);
        content->setData(fixtureContent, QUrl());
    }

    // Builds a controller on the fixture's shared parts and then puts the item at (700, 0), the
    // position behind the 494 and -29 seen in the tests. content is read at the time of the call,
    // so a test that wants other content replaces it first.
    std::shared_ptr<FerrovelStatusItemController> make(bool withContent = true) {
        FerrovelStatusItemController::Dependencies deps;
        deps.pairing = model;
        deps.statusBar = bar;
        deps.defaults = test.defaults;
        deps.mainQueue = test.queues->mainQueue();
        deps.menuTracking = tracking;
        deps.quit = [] {};
        deps.iconColour = [] { return QColor(Qt::black); };
        deps.panelContent = withContent ? content : nullptr;
        deps.activation = activation;
        deps.clock = test.clock;
        // Ignores the point it is asked about, so each point belongs to the one test screen.
        deps.visibleFrame = [this](QPoint) { return screen; };
        auto controller = FerrovelStatusItemController::make(std::move(deps));
        bar->item()->setGeometry(QRect(700, 0, 24, 24));
        return controller;
    }

    // Shows the panel as a plain click does and lets its first size report settle.
    void show(FerrovelStatusItemController& controller) {
        bar->item()->activate(platform::StatusItemActivation::trigger);
        ASSERT_TRUE(controller.isPanelVisible());
        // Longer than the 240 ms settle pause, so no settle from the opening is left to disturb
        // later timing checks.
        test.queues->advance(300 * ms);
    }
    static QQuickWindow& window(FerrovelStatusItemController& controller) {
        return controller.panel()->window();
    }
    static int cardInsetOf(FerrovelStatusItemController& controller) { return controller.panel()->cardInset(); }
    // Runs the work that is due, so the size report arrives, but does not let time pass. A settle
    // started by the report is still waiting when this returns.
    void setContentHeight(FerrovelStatusItemController& controller, qreal height) {
        controller.panel()->content()->setProperty("implicitHeight", height);
        test.queues->runUntilIdle();
    }
    // rfind with position 0 can match only at the start of the line, so this is a prefix test. It
    // sees the lines captured since the last trace.take().
    std::vector<std::string> clicks() {
        std::vector<std::string> result;
        for (const auto& line : trace.lines())
            if (line.rfind("panel: click", 0) == 0)
                result.push_back(line);
        return result;
    }
};

// Follows one showing from click to click. The height is 400 from the start, not the allowance of
// 976: only a later growth goes through the allowance.
TEST_F(PanelFixture, ShowsUnderTheItemWithTheHostValuesAndHidesOnTheNextClick) {
    const auto controller = make();
    show(*controller);
    QQuickWindow& panel = window(*controller);
    EXPECT_TRUE(panel.isVisible());
    EXPECT_TRUE(panel.flags().testFlag(Qt::Tool));
    EXPECT_TRUE(panel.flags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(panel.flags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(panel.color(), QColor(Qt::transparent));
    EXPECT_EQ(panel.geometry(), QRect(494, -29, 436, 400)) << "sized from the content, hung from the item";
    EXPECT_TRUE(trace.has("panel: show frame=436x400 live=400"));

    // The fixture mirrors the Surface values as properties, which proves that the host's values
    // reach the content and not just the panel object.
    QQuickItem* fixture = controller->panel()->content();
    EXPECT_TRUE(fixture->property("hostShown").toBool());
    EXPECT_FALSE(fixture->property("animates").toBool());
    EXPECT_EQ(fixture->property("inset").toReal(), 58);
    // The margin lets presses through: the window's mask is the card.
    EXPECT_FALSE(panel.mask().contains(QPoint(20, 100)));
    EXPECT_TRUE(panel.mask().contains(QPoint(200, 150)));
    // The card of a 436 x 400 window is 436 - 116 = 320 by 400 - 116 = 284.
    EXPECT_EQ(panel.mask().boundingRect(), QRect(58, 58, 320, 284));

    bar->item()->activate(platform::StatusItemActivation::trigger);
    EXPECT_FALSE(controller->isPanelVisible());
    EXPECT_FALSE(panel.isVisible());
    EXPECT_FALSE(fixture->property("hostShown").toBool());
    EXPECT_TRUE(trace.has("panel: close"));
    // The window is kept for the next showing.
    bar->item()->activate(platform::StatusItemActivation::trigger);
    // Compares addresses: the same window object comes back, so a reference taken earlier stays
    // valid across hiding and showing.
    EXPECT_EQ(&window(*controller), &panel);
}

TEST_F(PanelFixture, WithoutContentOrWithBrokenContentShowingDoesNothing) {
    const auto none = make(false);
    bar->item()->activate(platform::StatusItemActivation::trigger);
    EXPECT_FALSE(none->isPanelVisible());
    EXPECT_EQ(none->panel(), nullptr);
    // Both controllers use the one bar, and this one lives until the test ends, so it gives up its
    // place before the second is made.
    none->uninstall();

    content = std::make_shared<QQmlComponent>(&engine);
    // Item has no property called nonsense, so the component ends in an error and cannot create an
    // object. That is a different path from having no component at all, with the same result for
    // the user.
    content->setData("import QtQuick\nItem { nonsense: 1 }\n", QUrl());
    const auto broken = make();
    bar->item()->activate(platform::StatusItemActivation::trigger);
    EXPECT_FALSE(broken->isPanelVisible());
    EXPECT_TRUE(trace.has("panel: panel unavailable"));
}

// Sends real mouse events to real windows and checks two things for each: the target named in the
// trace line and whether the panel is still open.
TEST_F(PanelFixture, PressesInTheMarginAndOtherWindowsCloseButNotOnTheCardOrAttachedWindows) {
    const auto controller = make();
    QWindow settings;
    settings.setTitle("Settings");
    settings.resize(300, 200);
    settings.show();
    struct Case {
        const char* what;
        // A function rather than a pointer, called once the panel is showing. The attached window
        // is thus created, and hung from the panel's window, only when its own row runs.
        std::function<QWindow*()> window;
        QPoint at;
        std::string line;
        bool closes;
    };
    // Kept outside the table so that the attached window outlives the call that creates it and is
    // still there for the press and the release.
    std::unique_ptr<QWindow> sheet;
    const Case cases[] = {
        {"the card",
         [&] { return &window(*controller); },
         {200, 150},
         "panel: click target=panelCard closes=false at=200,150",
         false},
        {"the margin",
         [&] { return &window(*controller); },
         {20, 100},
         "panel: click target=panelShadowMargin closes=true at=20,100",
         true},
        {"a window hanging from the panel",
         [&] {
             sheet = std::make_unique<QWindow>();
             sheet->setTransientParent(&window(*controller));
             sheet->resize(100, 100);
             sheet->show();
             return sheet.get();
         },
         {10, 10},
         "panel: click target=panelAttachedWindow closes=false at=10,10",
         false},
        {"the Settings window",
         [&] { return &settings; },
         {30, 40},
         "panel: click target=otherWindowInThisApp closes=true at=30,40",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first and third rows leave the panel open, and show() would then toggle it shut.
        if (!controller->isPanelVisible())
            show(*controller);
        // Drops the click line of the row before, so that the comparison below can demand exactly
        // one line for a press and release together.
        trace.take();
        QWindow* target = c.window();
        QTest::mousePress(target, Qt::LeftButton, {}, c.at);
        QTest::mouseRelease(target, Qt::LeftButton, {}, c.at);
        EXPECT_EQ(clicks(), std::vector<std::string>{c.line});
        EXPECT_EQ(controller->isPanelVisible(), !c.closes);
    }
    // Hidden, presses are not the panel's business.
    trace.take();
    QTest::mousePress(&settings, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(clicks().empty());
}

// Showing a panel that is already shown must not add a second event filter. With two filters, one
// press would be reported twice.
TEST_F(PanelFixture, ShowingTwiceInstallsOneFilter) {
    const auto controller = make();
    show(*controller);
    controller->showPanel();
    trace.take();
    QTest::mousePress(&window(*controller), Qt::LeftButton, {}, QPoint(200, 150));
    EXPECT_EQ(clicks().size(), 1u);
}

// Menu tracking keeps a depth, raised by each begin and lowered by each end. While it is above 0,
// presses are ignored and a lost activation is only noted; the noted close happens when the depth
// returns to 0.
TEST_F(PanelFixture, MenusSuppressClicksAndHoldACloseUntilTheLastEnds) {
    const auto controller = make();
    show(*controller);
    QMenu picker;
    picker.addAction("One");
    picker.addAction("Two");
    tracking->track(picker);

    // The menu is not really opened. Its signals are emitted by hand, which is what the tracking
    // listens to, so no popup takes the mouse during the test.
    Q_EMIT picker.aboutToShow();
    EXPECT_TRUE(trace.has("panel: menu begin items=2 panelShown=true"));
    trace.take();
    // The same margin point closes the panel in the click test above, so only the open menu can
    // keep it open here.
    QTest::mousePress(&window(*controller), Qt::LeftButton, {}, QPoint(20, 100));
    EXPECT_EQ(clicks(), std::vector<std::string>{"panel: click ignored=menuUp"});
    EXPECT_TRUE(controller->isPanelVisible()) << "a margin press while a menu is up";

    // A nested menu; deactivation meanwhile closes only when both have ended.
    tracking->report(platform::MenuTracking::Phase::began);
    EXPECT_TRUE(trace.has("panel: menu begin items=-1 panelShown=true"));
    activation->resign();
    EXPECT_TRUE(trace.has("panel: app resignActive panelShown=true"));
    EXPECT_TRUE(controller->isPanelVisible());
    EXPECT_TRUE(controller->dismissal().closeIsPending);
    // The depth goes from 2 to 1, so the pending close must still wait.
    tracking->report(platform::MenuTracking::Phase::ended);
    EXPECT_TRUE(controller->isPanelVisible());
    EXPECT_TRUE(controller->isDismissalSuppressed()) << "one menu is still up";
    Q_EMIT picker.aboutToHide();
    EXPECT_FALSE(controller->isPanelVisible());
    // Equal to a fresh tracker: the depth is 0 and no pending close is left over to shut the next
    // showing.
    EXPECT_EQ(controller->dismissal(), PanelDismissalTracker{});

    // An end with nothing tracked changes nothing.
    tracking->report(platform::MenuTracking::Phase::ended);
    // The depth stops at 0. If it fell to -1, the next menu would only bring it back to 0 and
    // would not hold off a close.
    EXPECT_EQ(controller->menuTrackingDepth(), 0);
}

// A click on the tray icon arrives as two events: the loss of activation, which closes the panel,
// and then the item's activation, which would open it again. An activation soon after such a close
// is therefore swallowed, here at 100 ms but not at 400 ms.
TEST_F(PanelFixture, LosingTheFocusClosesAndTheClickThatCausedItClosesOnce) {
    const auto controller = make();
    show(*controller);
    // Pressing the tray icon takes the focus first; its activation follows.
    activation->resign();
    EXPECT_FALSE(controller->isPanelVisible());
    test.clock->advance(100 * ms);
    bar->item()->activate(platform::StatusItemActivation::trigger);
    EXPECT_FALSE(controller->isPanelVisible()) << "the same click does not open it again";
    // A later click opens it.
    bar->item()->activate(platform::StatusItemActivation::trigger);
    EXPECT_TRUE(controller->isPanelVisible());

    activation->resign();
    test.clock->advance(400 * ms);
    bar->item()->activate(platform::StatusItemActivation::trigger);
    EXPECT_TRUE(controller->isPanelVisible()) << "a click well after the focus went is a new one";
}

// Growth resizes the window once to the full allowance, 1000 - 24 = 976, while liveHeight follows
// the content inside it. After 240 ms without a new report the window shrinks to the exact height.
// The window's top must not move in either step, or the card would jump below the item.
TEST_F(PanelFixture, GrowsAtOnceToTheAllowanceAndSettlesToTheExactSize) {
    const auto controller = make();
    show(*controller);
    QQuickWindow& panel = window(*controller);
    const int top = panel.y();
    setContentHeight(*controller, 500);
    EXPECT_EQ(panel.height(), 976) << "the allowance of a 1000-point screen";
    EXPECT_EQ(panel.y(), top);
    EXPECT_EQ(controller->panel()->liveHeight(), 500) << "the card follows the content";
    // One millisecond short of the pause, and the next advance completes it, which pins the length
    // to exactly 240 ms.
    test.queues->advance(239 * ms);
    EXPECT_EQ(panel.height(), 976);
    test.queues->advance(1 * ms);
    EXPECT_EQ(panel.height(), 500);
    EXPECT_EQ(panel.y(), top);

    // Two reports within the pause settle to the later one.
    setContentHeight(*controller, 600);
    test.queues->advance(100 * ms);
    setContentHeight(*controller, 550);
    // 300 ms after the report of 600 but only 200 ms after that of 550. The remaining 40 ms
    // complete the second pause, so the height goes straight to 550 and never to 600.
    test.queues->advance(200 * ms);
    EXPECT_EQ(panel.height(), 976) << "the first settle was replaced";
    test.queues->advance(40 * ms);
    EXPECT_EQ(panel.height(), 550);

    // Shrinking while shown waits; while hidden it applies at once, top fixed.
    setContentHeight(*controller, 450);
    EXPECT_EQ(panel.height(), 550);
    test.queues->advance(240 * ms);
    EXPECT_EQ(panel.height(), 450);
    controller->hidePanel();
    // No queue time is advanced after this, so the new height can only have been applied directly.
    setContentHeight(*controller, 420);
    EXPECT_EQ(panel.height(), 420);
    EXPECT_EQ(panel.y(), top);

    // Sizes of 0 are ignored.
    controller->applyPanelSize(QSizeF(436, 0));
    EXPECT_EQ(panel.height(), 420);
}

// Hiding drops the waiting settle, so the window keeps the height of 976 until another size report
// arrives. The second half checks the other way into growth, where the content asks for room in
// advance.
TEST_F(PanelFixture, ClosingCancelsAPendingSettleAndPreExpandGrowsFirst) {
    const auto controller = make();
    show(*controller);
    QQuickWindow& panel = window(*controller);
    setContentHeight(*controller, 500);
    controller->hidePanel();
    test.queues->advance(300 * ms);
    EXPECT_EQ(panel.height(), 976) << "the settle went with the close";

    // show() lets 300 ms pass, more than a settle needs. The height still being 976 shows that
    // opening alone starts none when the content's size has not changed.
    show(*controller);
    EXPECT_EQ(panel.height(), 976) << "the next size report settles it";
    setContentHeight(*controller, 400);
    test.queues->advance(240 * ms);
    ASSERT_EQ(panel.height(), 400);
    // The content's disclosure asks before it expands.
    QMetaObject::invokeMethod(controller->panel()->content(), "expand");
    EXPECT_EQ(panel.height(), 976);
    const int top = panel.y();
    setContentHeight(*controller, 520);
    test.queues->advance(240 * ms);
    EXPECT_EQ(panel.height(), 520);
    EXPECT_EQ(panel.y(), top);
}

// An anchor in the bottom right corner, so that hanging above and the clamp to the right edge
// apply together.
TEST_F(PanelFixture, HangsAboveATrayAtTheBottomAndNearTheRightEdgeStaysInside) {
    const auto controller = make();
    bar->item()->setGeometry(QRect(1580, 976, 24, 24));
    show(*controller);
    QQuickWindow& panel = window(*controller);
    const QRect frame = panel.geometry();
    EXPECT_EQ(frame.x() + frame.width() - 58, 1600 - 12) << "the card ends 12 inside the right edge";
    EXPECT_EQ(frame.x() + frame.width(), 1600 + 46);
    EXPECT_EQ(frame.y() + frame.height() - 58, 976 - 5) << "the card ends 5 above the item";
    // Growing keeps the card's bottom on the item.
    setContentHeight(*controller, 500);
    // There is no step through the allowance when hung above: the new height is there without
    // waiting. The bottom is the fixed edge, so y moves from 629 to 529 as the height goes from
    // 400 to 500.
    EXPECT_EQ(panel.height(), 500);
    EXPECT_EQ(panel.y() + panel.height() - 58, 976 - 5);
}

// A tray that says only where it was clicked (a StatusNotifierItem host): the panel opens under that
// point, not at the pointer; where the tray says where the item is, that wins.
TEST_F(PanelFixture, WithoutTheItemsFrameThePanelOpensUnderTheClickedPoint) {
    const auto controller = make();
    bar->item()->setGeometry(std::nullopt);
    // Parks the pointer far from the clicked points, so a panel placed by the pointer would fail
    // the checks below.
    QCursor::setPos(100, 900);
    bar->item()->activate(platform::StatusItemActivation::trigger, {}, QPoint(1300, 12));
    ASSERT_TRUE(controller->isPanelVisible());
    QRect frame = window(*controller).geometry();
    EXPECT_EQ(frame.x() + frame.width() / 2, 1300) << "centred on the point";
    // The item is taken as a 24 square around the point, so its lower edge is at 12 + 12 = 24 and
    // the card starts at 29.
    EXPECT_EQ(frame.y() + cardInsetOf(*controller), 12 + 12 + 5) << "the card 5 below the item around the point";
    bar->item()->activate(platform::StatusItemActivation::trigger, {}, QPoint(1300, 12));
    EXPECT_FALSE(controller->isPanelVisible());

    // A bar along the bottom: hung above it.
    bar->item()->activate(platform::StatusItemActivation::trigger, {}, QPoint(300, 995));
    frame = window(*controller).geometry();
    // The square around y 995 starts at 983, and the card ends 5 above that, at 978.
    EXPECT_EQ(frame.y() + frame.height() - cardInsetOf(*controller), 995 - 12 - 5);
    // Closes the panel again, since the next activation has to open it afresh at the new place.
    bar->item()->activate(platform::StatusItemActivation::trigger, {}, QPoint(300, 995));

    // The item's frame, when known, wins over the point.
    bar->item()->setGeometry(QRect(700, 0, 24, 24));
    // The point would centre the panel on 1300; x 494 comes from the item's centre at 712.
    bar->item()->activate(platform::StatusItemActivation::trigger, {}, QPoint(1300, 12));
    EXPECT_EQ(window(*controller).geometry().topLeft(), QPoint(494, -29));
}

// Covers a platform where the margin cannot be transparent. The inset is then 0 for the root, the
// content and the placement alike, so the card and the window are the same rectangle.
TEST_F(PanelFixture, WithoutSeeThroughMarginsTheCardFillsTheWindow) {
    // Filled in by hand because make() has no way to turn the margins off. quit, iconColour,
    // activation and clock keep their default values.
    FerrovelStatusItemController::Dependencies deps;
    deps.pairing = model;
    deps.statusBar = bar;
    deps.defaults = test.defaults;
    deps.mainQueue = test.queues->mainQueue();
    deps.menuTracking = tracking;
    deps.panelContent = content;
    deps.visibleFrame = [this](QPoint) { return screen; };
    deps.seeThroughMargins = false;
    const auto controller = FerrovelStatusItemController::make(std::move(deps));
    bar->item()->setGeometry(QRect(700, 0, 24, 24));
    show(*controller);
    EXPECT_EQ(controller->panel()->cardRect(), QRectF(0, 0, 436, 400));
    EXPECT_EQ(controller->panel()->content()->property("inset").toReal(), 0);
    // An empty mask means an unmasked window, so the whole of it takes presses.
    EXPECT_TRUE(window(*controller).mask().isEmpty());
    // With no inset to subtract, y is simply 24 + 5 = 29.
    EXPECT_EQ(window(*controller).y(), 29) << "the card's top edge 5 below the item";
}

// Checks how the items nest: the window's content item holds the root, the root holds
// panelContentHost, and that holds the content as its only child. Root and content both have the
// full window size; the inset is left for the content to apply through Surface.
TEST_F(PanelFixture, TheShownPanelsTree) {
    const auto controller = make();
    show(*controller);
    QQuickItem* root = controller->panel()->root();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->parentItem(), window(*controller).contentItem());
    EXPECT_EQ(root->size(), QSizeF(436, 400));
    QQuickItem* host = root->findChild<QQuickItem*>("panelContentHost");
    // A fatal check, as are the others guarding a pointer or an index here: the lines after it
    // would otherwise read through a null pointer or past the end of the list.
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(host->childItems().size(), 1);
    EXPECT_EQ(host->childItems()[0]->objectName(), "fixtureContent");
    EXPECT_EQ(host->childItems()[0]->size(), QSizeF(436, 400));
    EXPECT_EQ(Surface::of(root)->cardInset(), 58);
}

}  // namespace
