// The Quick Share card of the menu-bar panel: which Macs it lists expanded, the card drawn offscreen
// from fixture states, and the card's model over a real controller, alone and inside the panel.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QDir>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>
#include <QVariantList>
#include <QVariantMap>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FerrovelApp/Clipboard/LazyFileItem.h"
#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/QuickShare/QuickShareCardExpansion.h"
#include "FerrovelApp/QuickShare/QuickShareCardModel.h"
#include "FerrovelApp/QuickShare/QuickShareController.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Transfers/ReceiveDestination.h"
#include "FerrovelApp/tests/FakeFolderChooser.h"
#include "FerrovelApp/tests/QuickShareControllerRig.h"
#include "FerrovelApp/tests/ScriptedMountService.h"
#include "FerrovelApp/tests/ViewTestSupport.h"
#include "platform/Environment/Environment.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using quicksharetest::Outcome;

// ---- which Macs are expanded ----

TEST(QuickShareCardExpansion, ComingOnScreenExpandsEveryMacAndANewListExpandsThemAgain) {
    QuickShareCardExpansion expansion;
    // The spy is attached before the first list arrives, so its running total covers the set-up
    // signals too. The test therefore compares totals before and after one step and never expects
    // a fixed number.
    QSignalSpy changes(&expansion, &QuickShareCardExpansion::expandedDevicesChanged);
    expansion.setDeviceIDs({"mac-b", "mac-a"});
    expansion.appeared();
    // The IDs went in as mac-b, mac-a and are expected back as mac-a, mac-b: the expanded set is
    // reported in sorted order, not in the order the Macs are listed.
    EXPECT_EQ(expansion.expandedDevices(), (QStringList{"mac-a", "mac-b"}));

    // The user collapses one; the same list again (a refresh) leaves it collapsed.
    expansion.setExpanded("mac-a", false);
    EXPECT_FALSE(expansion.isExpanded("mac-a"));
    // Read after the collapse, so the signal that the collapse may send is already counted and
    // only the repeated list could raise the total.
    const int before = changes.count();
    expansion.setDeviceIDs({"mac-b", "mac-a"});
    EXPECT_FALSE(expansion.isExpanded("mac-a"));
    EXPECT_EQ(changes.count(), before) << "an equal list changes nothing";

    // A reordered list counts as a change: every listed Mac expands again.
    expansion.setDeviceIDs({"mac-a", "mac-b"});
    // The two IDs are the same as before in another order. This pins that lists are compared as
    // sequences; a comparison as sets would leave mac-a collapsed here.
    EXPECT_TRUE(expansion.isExpanded("mac-a"));

    // A Mac joins while another was collapsed: both end up expanded.
    expansion.setExpanded("mac-b", false);
    expansion.setDeviceIDs({"mac-a", "mac-b", "mac-c"});
    EXPECT_EQ(expansion.expandedDevices(), (QStringList{"mac-a", "mac-b", "mac-c"}));

    // A Mac that left stays in the set, and coming on screen again keeps only those listed.
    expansion.setDeviceIDs({"mac-c"});
    // mac-a is no longer listed but still answers true, so isExpanded() says nothing about whether
    // a Mac is present. Removal from the list does not prune the set; the next appeared() does.
    EXPECT_TRUE(expansion.isExpanded("mac-a"));
    expansion.appeared();
    EXPECT_EQ(expansion.expandedDevices(), QStringList{"mac-c"});
}

// ---- the card from fixture states ----

QVariantMap device(const QString& id, const QString& name, const QStringList& shares, int count = -1) {
    // Share IDs are built from the index as two decimal digits, so index 0 ends in 00 and index 11
    // ends in 11. Two Macs made here share the same IDs for the same positions, which is why tests
    // look a share up under its own Mac's row.
    QVariantList list;
    for (int i = 0; i < shares.size(); ++i)
        list.append(
            QVariantMap{{"id", QString("0A1B2C3D-0000-4000-8000-0000000000%1").arg(i, 2, 10, QChar('0'))},
                        {"displayName", shares[i]}});
    // The count is independent of the list: -1 takes the list's size, while a given value stands
    // as it is. With one share and a count of 12 the row must say "12 shares", which gives a wide
    // label without twelve rows.
    return {{"id", id},
            {"displayName", name},
            {"shareCount", count < 0 ? shares.size() : count},
            {"shares", list}};
}

// Names start at 1 while share indexes start at 0, so the share at index 11 is called "Folder 12".
QStringList macNames(int n) {
    QStringList out;
    for (int i = 1; i <= n; ++i)
        out.append(QString("Folder %1").arg(i));
    return out;
}

// The card inside a panel-like host that logs every callback and the grow action, in order.
const QByteArray cardHost = R"(
import QtQuick
import Ferrovel.Design
import Ferrovel.App
Rectangle {
    id: host
    color: Brand.card
    property var log: []
    function note(entry) { log = log.concat([entry]); }
    property alias card: card
    // Inside the panel by default; outside it disclosures animate and nothing grows first.
    property bool inPanel: true
    Surface.disclosureAnimates: !inPanel
    Surface.preExpand: inPanel ? (() => host.note("grow")) : null
    QuickShareCardView {
        id: card
        objectName: "card"
        y: 4
        width: host.width
        statusLine: "2 local · 3 remote · Drive ready"
        dismiss: () => host.note("dismiss")
        onShareFolder: host.note("shareFolder")
        onOpenDrive: host.note("openDrive")
        onRevealRemoteShare: (device, share) => host.note("reveal " + device + " / " + share)
        onRetryMount: host.note("retry")
    }
}
)";

// Drives the card by writing its properties from C++ and reads back what is drawn, what an
// assistive reader is told and what the host logged. No model or controller takes part, so a test
// states the whole input itself.
class QuickShareCardView : public ::testing::Test {
protected:
    // A fixed mode and accent give the tests the same starting look, whatever the desktop's own
    // settings are. A test that switches to dark affects only itself, since the fixture is built
    // anew for each test.
    QuickShareCardView() {
        appearance.setMode(Appearance::Mode::light);
        appearance.setAccent(QColor(10, 132, 255));
    }
    // Builds a new host and card, then applies the state. QVariantMap iterates in key order, so
    // "expanded" is set before "mountState", and that before "remoteDevices", however the caller
    // wrote them. Keys must be the card's property names, because setProperty() with an undeclared
    // name just adds a dynamic property. The function returns void because the ASSERT macros need
    // that.
    void load(const QVariantMap& state, QSize size = QSize(320, 520)) {
        ASSERT_TRUE(harness.loadQml(cardHost, {}, size)) << harness.errors().toStdString();
        for (auto it = state.begin(); it != state.end(); ++it)
            card()->setProperty(it.key().toUtf8(), it.value());
        ASSERT_TRUE(harness.waitForFrame());
    }
    QObject* card() const { return harness.find("card"); }
    // The log belongs to the host's root object, so it starts empty after each load. Tests can
    // therefore compare the whole list, which also proves that no other callback ran.
    QStringList log() const { return harness.rootObject()->property("log").toStringList(); }
    // An item that was never created and one that is hidden both give false. Where the difference
    // matters, tests compare harness.item() with nullptr instead. isVisible() also takes the
    // item's ancestors into account.
    bool shown(const QString& name) const {
        QQuickItem* item = harness.item(name);
        return item && item->isVisible();
    }
    // Rows repeat the same object names, such as remoteDeviceChevron, for every Mac. Searching
    // below a given parent picks the right one, where a search of the whole scene could return
    // another Mac's.
    QQuickItem* in(QQuickItem* parent, const char* name) const { return viewtest::descendant(parent, name); }
    QQuickItem* macRow(const QString& id) const { return harness.item("remoteDevice_" + id); }
    QQuickItem* head(const QString& id) const { return in(macRow(id), "remoteDeviceHead"); }
    bool sharesShown(const QString& id) const {
        QQuickItem* shares = in(macRow(id), "remoteDeviceShares");
        return shares && shares->isVisible();
    }
    QString accessible(QQuickItem* item, QAccessible::Text text) const {
        QAccessibleInterface* element = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
        return element ? element->text(text) : QString("<none>");
    }
    // Moves the pointer to a corner first, so no hover highlight gets into the picture, and waits
    // a frame so that a mode set just before is drawn. The pointer stays there: a test that needs
    // hover must move it after this call. Pictures land beside the test program.
    void savePicture(const QString& name) {
        harness.hover(QPointF(1, 1));
        ASSERT_TRUE(harness.waitForFrame());
        EXPECT_TRUE(harness.grab().save(QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(name)));
    }

    // Members are constructed in the order they are declared, and the harness is built from the
    // appearance, so the appearance has to come first. It is then also destroyed after the
    // harness.
    Appearance appearance{nullptr};
    ViewHarness harness{appearance};
};

TEST_F(QuickShareCardView, CollapsedItShowsTheHeaderOnlyAndAClickExpandsItAfterTheGrowAction) {
    // The mount state is "failed" on purpose: that state would show a Retry button if the card
    // were open, so its absence below proves that collapsed content is not created at all, not
    // merely that there was nothing to show.
    load(
        {{"remoteDevices", QVariantList{device("mac-a", "Studio", {"Projects"})}}, {"mountState", "failed"}});
    EXPECT_TRUE(harness.visibleTexts().contains("Quick Share"));
    EXPECT_TRUE(harness.visibleTexts().contains("2 local · 3 remote · Drive ready"));
    EXPECT_EQ(harness.item("quickShareRetryMount"), nullptr) << "no expanded content while collapsed";
    EXPECT_EQ(harness.item("quickShareCardContent"), nullptr);
    EXPECT_EQ(accessible(harness.item("card"), QAccessible::Name), "Quick Share");
    savePicture("quickshare-card-collapsed-light.png");

    harness.click(harness.geometry(in(harness.item("card"), "disclosureCardHeader")).center());
    // The property and the log are read straight after the click, while the button below gets up
    // to three seconds to appear. One "grow" entry means the panel was asked to grow exactly once.
    EXPECT_TRUE(card()->property("expanded").toBool());
    EXPECT_EQ(log(), QStringList{"grow"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("quickShareRetryMount"); }, 3000));
}

TEST_F(QuickShareCardView, TheDriveBlockFollowsTheMountState) {
    const QVariantList oneMac{device("mac-a", "Studio", {"Projects"})};
    // The columns follow simple rules. emptyRow depends on the list alone, mounting and failure on
    // the state alone, and open needs both a Mac and a state that is neither mounting nor failed.
    // So "unavailable" offers the open button with one Mac and not with none.
    const struct {
        const char* what;
        const char* state;
        QVariantList macs;
        bool emptyRow, mounting, open, failure;
    } cases[] = {
        {"no Macs, mounted", "mounted", {}, true, false, false, false},
        {"no Macs, unavailable", "unavailable", {}, true, false, false, false},
        {"no Macs, mounting", "mounting", {}, true, true, false, false},
        {"no Macs, failed", "failed", {}, true, false, false, true},
        {"a Mac, mounted", "mounted", oneMac, false, false, true, false},
        {"a Mac, unavailable", "unavailable", oneMac, false, false, true, false},
        {"a Mac, mounting", "mounting", oneMac, false, true, false, false},
        {"a Mac, failed", "failed", oneMac, false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case gets a fresh card, so nothing carries over from the row before. The exact log
        // comparison further down relies on it: two rows click the open button, and each expects a
        // single entry.
        load({{"remoteDevices", c.macs}, {"mountState", c.state}, {"expanded", true}});
        EXPECT_TRUE(harness.visibleTexts().contains("FERROVEL DRIVE"));
        EXPECT_EQ(shown("quickShareNoRemoteMacs"), c.emptyRow);
        EXPECT_EQ(harness.visibleTexts().contains("No other computers sharing folders"), c.emptyRow);
        EXPECT_EQ(shown("quickShareRemoteDevices"), !c.emptyRow);
        EXPECT_EQ(shown("quickShareMounting"), c.mounting);
        EXPECT_EQ(shown("quickShareMountingIndicator"), c.mounting);
        EXPECT_EQ(harness.visibleTexts().contains("Mounting…"), c.mounting);
        EXPECT_EQ(shown("quickShareOpenDrive"), c.open);
        EXPECT_EQ(shown("quickShareMountFailure"), c.failure);
        if (c.open) {
            harness.click("quickShareOpenDrive");
            EXPECT_EQ(log(), QStringList{"openDrive"});
            EXPECT_EQ(accessible(harness.item("quickShareOpenDrive"), QAccessible::Name),
                      "Open Ferrovel Drive in the file manager");
        }
    }
}

TEST_F(QuickShareCardView, TheFailureBoxSitsUnderTheMacsAndItsRetryAsksForAMount) {
    // The raw text is fed in so the test can show where it goes: to the accessible description of
    // the box, and not to the visible texts, which use fixed wording.
    const QString driverText = "mount.nfs: access denied by server while mounting 127.0.0.1:/";
    load({{"remoteDevices", QVariantList{device("mac-a", "Studio", {"Projects", "Photos"}),
                                         device("mac-b", "Attic", {"Music"})}},
          {"mountState", "failed"},
          {"failureMessage", driverText},
          {"expanded", true}});
    savePicture("quickshare-card-failed-light.png");
    appearance.setMode(Appearance::Mode::dark);
    // The card stays in dark mode from here on, so the pixel comparisons below are made on the
    // dark colours. This call also parks the pointer in the corner, which makes the later grab a
    // true picture of the button without hover.
    savePicture("quickshare-card-failed-dark.png");

    QQuickItem* box = harness.item("quickShareMountFailure");
    ASSERT_TRUE(box && box->isVisible());
    // Tops and bottoms are in the same scene coordinates, so a box that touches the list passes
    // and one that overlaps it by any amount fails.
    EXPECT_GE(harness.geometry(box).top(), harness.geometry("quickShareRemoteDevices").bottom());
    EXPECT_TRUE(harness.visibleTexts().contains("Ferrovel Drive unavailable"));
    EXPECT_TRUE(harness.visibleTexts().contains(
        "Shared folders won't appear in the file manager until the drive remounts."));
    EXPECT_FALSE(harness.visibleTexts().contains(driverText)) << "the driver's text is not drawn";

    // What an assistive reader is told: the box by its title with the driver's text, and Retry in it.
    EXPECT_EQ(accessible(box, QAccessible::Name), "Ferrovel Drive unavailable");
    EXPECT_EQ(accessible(box, QAccessible::Description), driverText);
    QQuickItem* retry = harness.item("quickShareRetryMount");
    EXPECT_EQ(accessible(retry, QAccessible::Name), "Retry");
    QAccessibleInterface* retryElement = QAccessible::queryAccessibleInterface(retry);
    ASSERT_TRUE(retryElement);
    EXPECT_EQ(retryElement->role(), QAccessible::Button);
    // The accessible tree is checked separately from the drawn layout, since an item drawn inside
    // the box could still be reported to a reader as lying somewhere else.
    EXPECT_EQ(retryElement->parent(), QAccessible::queryAccessibleInterface(box))
        << "Retry lies inside the box";
    EXPECT_EQ(harness.geometry(retry).size(), QSizeF(22, 22));

    // As drawn: the box is tinted amber against the card around it, and hovering fills the button
    // (a point of its face clear of the arrow).
    const QRectF boxRect = harness.geometry(box);
    const QImage drawn = harness.grab();
    // Samples 4 in from the box's left edge at mid height, and at the same x but 3 above the box.
    // Geometry is used directly as pixel coordinates, so this needs a grab with one pixel per
    // logical unit.
    const QColor inside = drawn.pixelColor(QPointF(boxRect.left() + 4, boxRect.center().y()).toPoint());
    const QColor outside = drawn.pixelColor(QPointF(boxRect.left() + 4, boxRect.top() - 3).toPoint());
    // Red minus blue measures how far a colour leans to amber. For example, an inside of red 60,
    // blue 30 gives 30, and an outside of red 30, blue 32 gives -2; 30 is greater than -2 + 4, so
    // it passes. The margin of 4 keeps a barely visible tint from counting.
    EXPECT_GT(inside.red() - inside.blue(), outside.red() - outside.blue() + 4)
        << inside.name().toStdString() << " against " << outside.name().toStdString();
    // The button is 22 high, so a point 2 below its top is 9 above the centre, where the arrow is
    // expected to leave the face free.
    const QPoint faceClearOfArrow =
        QPointF(harness.geometry(retry).center().x(), harness.geometry(retry).top() + 2).toPoint();
    const QColor unhovered = drawn.pixelColor(faceClearOfArrow);
    const QPointF centre = harness.geometry(retry).center();
    harness.hover(centre);
    // First the card must notice the pointer, then a frame must be drawn. Grabbing before both
    // have happened could still show the old colour.
    EXPECT_TRUE(QTest::qWaitFor([&] { return card()->property("hoveringRetry").toBool(); }, 3000));
    ASSERT_TRUE(harness.waitForFrame());
    EXPECT_NE(harness.grab().pixelColor(faceClearOfArrow), unhovered);
    harness.click(centre);
    EXPECT_EQ(log(), QStringList{"retry"});
}

TEST_F(QuickShareCardView, ShareCountsAndWhatAClickOnAMacDoes) {
    // The window is 900 high, not the usual 520, to make room for the twelve share rows of the
    // last Mac, because the final one is clicked at its centre.
    load(
        {{"remoteDevices", QVariantList{device("mac-0", "Empty", {}), device("mac-1", "Studio", {"Projects"}),
                                        device("mac-12", "Server", macNames(12))}},
         {"mountState", "mounted"},
         {"expanded", true}},
        QSize(320, 900));
    // Covers the three wordings of the count: none, the singular, and the plural. Having shares
    // also decides whether the dot, the chevron and the list are there, so one flag serves all of
    // those checks.
    const struct {
        const char* id;
        const char* count;
        bool hasShares;
    } rows[] = {{"mac-0", "No shares", false}, {"mac-1", "1 share", true}, {"mac-12", "12 shares", true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        QQuickItem* row = macRow(r.id);
        ASSERT_TRUE(row);
        EXPECT_EQ(in(row, "remoteDeviceShareCount")->property("text").toString(), r.count);
        EXPECT_EQ(in(row, "remoteDeviceDot")->isVisible(), r.hasShares);
        EXPECT_EQ(in(row, "remoteDeviceChevron")->isVisible(), r.hasShares);
        EXPECT_EQ(sharesShown(r.id), r.hasShares) << "every listed Mac starts expanded";
        if (r.hasShares) {
            // 90 degrees is the expanded position and 0 the collapsed one. It is checked for rows
            // with shares, since the chevron is hidden on the others.
            EXPECT_DOUBLE_EQ(in(row, "remoteDeviceChevron")->rotation(), 90.0);
        }
    }
    savePicture("quickshare-card-counts-light.png");

    // A Mac without shares neither highlights nor expands nor grows the panel.
    harness.hover(harness.geometry(head("mac-0")).center());
    ASSERT_TRUE(harness.waitForFrame());
    // A fully transparent fill means no highlight, although the pointer is resting on the head at
    // this moment.
    EXPECT_EQ(in(macRow("mac-0"), "remoteDeviceFill")->property("color").value<QColor>().alpha(), 0);
    harness.click(harness.geometry(head("mac-0")).center());
    EXPECT_TRUE(log().isEmpty());

    // Collapsing does not grow the panel; expanding grows it first, then shows the shares at once.
    harness.hover(harness.geometry(head("mac-1")).center());
    // Waits for the highlight to become visible at all, not for a final colour, so the check does
    // not depend on the theme or on how long the change takes.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return in(macRow("mac-1"), "remoteDeviceFill")->property("color").value<QColor>().alpha() > 0;
        },
        3000));
    harness.click(harness.geometry(head("mac-1")).center());
    // Read directly after the click with no waiting: inside the panel disclosures do not animate,
    // so the shares and the chevron must already be in their end state. A version that animated
    // here would fail.
    EXPECT_FALSE(sharesShown("mac-1"));
    EXPECT_DOUBLE_EQ(in(macRow("mac-1"), "remoteDeviceChevron")->rotation(), 0.0);
    EXPECT_TRUE(log().isEmpty());
    harness.click(harness.geometry(head("mac-1")).center());
    // The exact list shows two things at once: this expansion logged one "grow", and the collapse
    // before it logged none.
    EXPECT_EQ(log(), QStringList{"grow"});
    EXPECT_TRUE(sharesShown("mac-1"));

    // A share row reveals by the two display names, never by IDs.
    QQuickItem* share = in(macRow("mac-12"), "remoteShare_0A1B2C3D-0000-4000-8000-000000000011");
    // The ID ends in 11, the twelfth share counting from 00, so the name expected below is "Folder
    // 12".
    ASSERT_TRUE(share);
    EXPECT_EQ(accessible(share, QAccessible::Name), "Reveal Folder 12 in the file manager");
    harness.click(harness.geometry(share).center());
    // Only the last entry is compared, because the log still holds the "grow" from expanding
    // mac-1.
    EXPECT_EQ(log().last(), "reveal Server / Folder 12");
}

TEST_F(QuickShareCardView, OutsideThePanelAMacCollapsesAndExpandsWithNothingToGrow) {
    // Bypasses load(), which passes no initial properties, so that the host is outside the panel
    // from its creation. The card therefore never sees a grow action or the panel's setting for
    // animation.
    ASSERT_TRUE(harness.loadQml(cardHost, {{"inPanel", false}}, QSize(320, 520)))
        << harness.errors().toStdString();
    card()->setProperty("remoteDevices", QVariantList{device("mac-a", "Studio", {"Projects", "Photos"})});
    card()->setProperty("expanded", true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sharesShown("mac-a"); }, 3000));
    QQuickItem* row = macRow("mac-a");
    const auto reveal = [&] { return row->property("reveal").toDouble(); };
    // Once the card and the Mac have both come in.
    QObject* disclosure = harness.find("quickShareDisclosure");
    // Here the disclosures animate, so the height keeps changing until both have reached 1.0.
    // Taking the height or clicking earlier would use a size and a position from the middle of the
    // movement.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return reveal() >= 1.0 && disclosure->property("reveal").toDouble() >= 1.0; }, 3000));
    const qreal expandedHeight = row->height();

    harness.click(harness.geometry(head("mac-a")).center());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !sharesShown("mac-a"); }, 3000));
    // The height only needs to be lower at this point, since the row may still be closing when its
    // shares stop being visible.
    EXPECT_LT(row->height(), expandedHeight);
    harness.click(harness.geometry(head("mac-a")).center());
    // The row must come back to exactly the height it had at rest, so a collapse and an expansion
    // together leave no difference in the layout.
    EXPECT_TRUE(QTest::qWaitFor([&] { return reveal() >= 1.0 && row->height() == expandedHeight; }, 3000));
    EXPECT_TRUE(log().isEmpty()) << "no grow action outside the panel";
}

TEST_F(QuickShareCardView, AMacJoiningExpandsTheOneTheUserCollapsed) {
    load({{"remoteDevices", QVariantList{device("mac-a", "Studio", {"Projects"})}}, {"expanded", true}});
    harness.click(harness.geometry(head("mac-a")).center());
    // An ASSERT, because the rest means something only if the Mac really was collapsed; otherwise
    // mac-a would be expanded at the end without the new list having done anything.
    ASSERT_FALSE(sharesShown("mac-a"));
    // Sets the property on the living card. Calling load() again would build a new card, on which
    // everything starts expanded, and the user's collapse would be lost.
    card()->setProperty("remoteDevices", QVariantList{device("mac-a", "Studio", {"Projects"}),
                                                      device("mac-b", "Attic", {"Music"})});
    ASSERT_TRUE(harness.waitForFrame());
    EXPECT_TRUE(sharesShown("mac-a"));
    EXPECT_TRUE(sharesShown("mac-b"));
    appearance.setMode(Appearance::Mode::light);
    savePicture("quickshare-card-two-macs-light.png");
    appearance.setMode(Appearance::Mode::dark);
    savePicture("quickshare-card-two-macs-dark.png");
}

TEST_F(QuickShareCardView, NamesFromPeersAreLiteralAndGiveWayToTheCountAndChevron) {
    const QString longName = "The Studio Mac Pro on the second floor by the window with the plants";
    const QString markup = "<b>Attic</b> &amp; <i>/Volumes/x</i>";
    // The width of 230 forces the long name to give way. The second Mac has one share but a count
    // of 12, so its wider count label has to fit beside a name as well.
    load({{"remoteDevices", QVariantList{device("mac-long", longName, {longName}),
                                         device("mac-markup", markup, {markup}, 12)}},
          {"expanded", true}},
         QSize(230, 520));
    savePicture("quickshare-card-narrow-light.png");
    for (const QString& id : {QString("mac-long"), QString("mac-markup")}) {
        SCOPED_TRACE(id.toStdString());
        QQuickItem* row = macRow(id);
        ASSERT_TRUE(row);
        QQuickItem* name = in(row, "remoteDeviceName");
        QQuickItem* shareName = in(row, "remoteShareName");
        for (QQuickItem* text : {name, shareName}) {
            ASSERT_TRUE(text);
            // Plain text is required because these names come from other computers: with automatic
            // detection, "<b>Attic</b>" would be drawn as a bold Attic instead of the characters
            // sent. One line keeps a long name from making the row taller.
            EXPECT_EQ(text->property("textFormat").toInt(), Qt::PlainText);
            EXPECT_EQ(text->property("lineCount").toInt(), 1);
        }
        // The text property must hold the full name. Shortening happens when it is drawn and shows
        // up in "truncated", not as a changed string.
        EXPECT_EQ(name->property("text").toString(), id == "mac-long" ? longName : markup);
        // The count and the chevron stay inside the row's head.
        EXPECT_LE(harness.geometry(in(row, "remoteDeviceChevron")).right(),
                  harness.geometry(head(id)).right() + 0.5);
        // The count must end where the chevron begins or before it, so the two cannot overlap. The
        // half unit of tolerance above allows for fractional positions and is not granted here.
        EXPECT_LE(harness.geometry(in(row, "remoteDeviceShareCount")).right(),
                  harness.geometry(in(row, "remoteDeviceChevron")).left());
    }
    EXPECT_TRUE(in(macRow("mac-long"), "remoteDeviceName")->property("truncated").toBool());
    EXPECT_TRUE(in(macRow("mac-long"), "remoteShareName")->property("truncated").toBool());
    EXPECT_EQ(in(macRow("mac-markup"), "remoteDeviceShareCount")->property("text").toString(), "12 shares");
}

TEST_F(QuickShareCardView, TheSuppressionNoticeSitsDirectlyUnderTheLocalShares) {
    for (const bool suppressed : {false, true}) {
        SCOPED_TRACE(suppressed);
        load({{"localShares", QVariantList{QVariantMap{{"id", "0A1B2C3D-0000-4000-8000-00000000000A"},
                                                       {"displayName", "Projects"},
                                                       {"readOnly", true},
                                                       {"active", true}}}},
              {"localSharesSuppressed", suppressed},
              {"expanded", true}});
        EXPECT_EQ(shown("quickShareSuppressedNotice"), suppressed);
        if (!suppressed)
            continue;
        const QRectF section = harness.geometry("quickShareCardLocalShares");
        const QRectF notice = harness.geometry("quickShareSuppressedNotice");
        // The notice belongs to the local shares, so the gap is pinned at 6, within half a unit,
        // and the check after it puts the drive header below the notice.
        EXPECT_NEAR(notice.top() - section.bottom(), 6, 0.5);
        EXPECT_LT(notice.bottom(), harness.geometry("quickShareDriveHeader").top());
        EXPECT_TRUE(
            harness.visibleTexts().contains("Not reaching other computers — turn on “Share folders from this "
                                            "computer” in Settings ▸ Sharing."));
        // Adding a folder has to keep working while sharing is suppressed; the notice informs and
        // does not disable the button.
        harness.click("quickShareAddFolderMenuBar");
        EXPECT_EQ(log(), QStringList{"shareFolder"});
        savePicture("quickshare-card-suppressed-light.png");
    }
}

// ---- the card's model over a real controller ----

class QuickShareCardOverController : public QuickShareCardView {
protected:
    // rig.make() comes first because the defaults used next belong to the rig. The services are
    // installed on the engine before any card is loaded, so that a model created from QML can find
    // them. The test keeps the same chooser object and can answer for the user.
    QuickShareCardOverController() {
        rig.make();
        harness.useDefaults(*rig.defaults);
        QuickShareSectionServices services;
        services.chooser = chooser;
        services.home = rig.root.path() / "home";
        services.isProtected = [](const fs::path& folder) {
            return ReceiveDestination::isTCCProtected(folder);
        };
        QuickShareSettingsSectionModel::install(harness.engine(), services);
    }
    // The card as the panel makes it, over the model.
    void loadPanelCard() {
        // Data runs one way and requests the other: the card's properties are bound to the model,
        // and its signals call the model, which works on the controller. The card does not change
        // its own state on a request, so what it shows afterwards has come back through the model.
        // The picker is checked for null before its error is read.
        const QByteArray source = R"(
import QtQuick
import Ferrovel.Design
import Ferrovel.App
Rectangle {
    id: host
    color: Brand.card
    property QtObject controller: null
    readonly property alias model: model
    Surface.disclosureAnimates: false
    QuickShareCardModel { id: model; controller: host.controller }
    QuickShareCardView {
        objectName: "card"
        width: parent.width
        statusLine: model.statusLine
        localShares: model.localShares
        localSharesSuppressed: model.localSharesSuppressed
        remoteDevices: model.remoteDevices
        mountState: model.mountState
        failureMessage: model.failureMessage
        mountReason: model.mountReason
        folderPickerError: model.folderPicker ? model.folderPicker.errorMessage : ""
        dismissFolderPickerError: () => model.folderPicker.dismissError()
        onShareFolder: model.shareFolder()
        onSetShareReadOnly: (id, readOnly) => model.setShareReadOnly(id, readOnly)
        onRemoveShare: id => model.removeShare(id)
        onOpenDrive: model.openDrive()
        onRevealRemoteShare: (device, share) => model.revealRemoteShare(device, share)
        onRetryMount: model.retryMount()
    }
}
)";
        // The controller goes in as an initial property, so the model's binding can see it from
        // the start. settle() then lets pending controller work finish, and the frame lets the
        // card draw the result.
        ASSERT_TRUE(harness.loadQml(
            source, {{"controller", QVariant::fromValue<QObject*>(rig.controller.get())}}, QSize(320, 560)))
            << harness.errors().toStdString();
        rig.settle();
        ASSERT_TRUE(harness.waitForFrame());
    }
    // Needs loadPanelCard() to have run, since it looks the model up on the current root object
    // and dereferences it. The reference belongs to that QML tree, so it must not be kept across
    // another load.
    QuickShareCardModel& model() const {
        return *qobject_cast<QuickShareCardModel*>(harness.rootObject()->property("model").value<QObject*>());
    }

    quicksharetest::QuickShareControllerRig rig;
    std::shared_ptr<viewtest::FakeFolderChooser> chooser = std::make_shared<viewtest::FakeFolderChooser>();
};

TEST_F(QuickShareCardOverController, AMountToolThatCannotRunSaysWhyInOneLineUntilAMountStarts) {
    rig.start();
    loadPanelCard();
    card()->setProperty("expanded", true);
    // answerLast() answers the latest request, so there has to be one: starting the controller
    // must already have asked for a mount.
    ASSERT_FALSE(rig.service->kinds().empty());
    const std::string reason = "no FUSE device on this system (/dev/fuse is missing)";
    // The first argument is the full failure message, the second the bare reason. Only the reason
    // goes into the line expected below, behind the words "Ferrovel Drive cannot mount here: ".
    rig.service->answerLast(Outcome::failed("mount_nfs could not be run: " + reason, reason));
    rig.settle();
    const QString line = "Ferrovel Drive cannot mount here: " + QString::fromStdString(reason);
    EXPECT_EQ(model().mountReason(), line);
    ASSERT_TRUE(QTest::qWaitFor([&] { return harness.visibleTexts().contains(line); }, 3000));
    EXPECT_EQ(rig.controller->viewModel().mountReasonLine(), line) << "the Sharing pane's line";

    harness.click("quickShareRetryMount");
    rig.settle();
    // The old reason must go as soon as the new attempt starts, before any answer to it, so the
    // card never shows mounting and a past reason together.
    EXPECT_EQ(model().mountState(), "mounting");
    EXPECT_EQ(model().mountReason(), "");
}

TEST_F(QuickShareCardOverController, AFailedMountShowsTheBoxAndRetryMountsAfresh) {
    rig.start();
    rig.peerServes("mac-peer", "Studio", {"Projects", "Photos"});
    loadPanelCard();
    card()->setProperty("expanded", true);
    ASSERT_FALSE(rig.service->kinds().empty());
    // Without a second argument the outcome carries a message but no reason. The box then appears
    // alone, in contrast to the test above, where the tool could not run.
    rig.service->answerLast(Outcome::failed("mount.nfs: Connection refused"));
    rig.settle();
    EXPECT_EQ(model().mountState(), "failed");
    EXPECT_EQ(model().failureMessage(), "mount.nfs: Connection refused");
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("quickShareRetryMount"); }, 3000));
    EXPECT_FALSE(shown("quickShareMountReason")) << "a failed attempt gives no reason line";
    EXPECT_EQ(accessible(harness.item("quickShareMountFailure"), QAccessible::Description),
              "mount.nfs: Connection refused");
    EXPECT_EQ(model().remoteDevices().size(), 1);
    EXPECT_TRUE(harness.visibleTexts().contains("Studio"));
    EXPECT_TRUE(harness.visibleTexts().contains("2 shares"));

    // The number is taken before the click and compared with one more after it, so requests made
    // during start-up do not matter.
    const size_t before = rig.service->count("mount+recovery");
    harness.click("quickShareRetryMount");
    rig.settle();
    EXPECT_EQ(rig.service->count("mount+recovery"), before + 1) << "Retry sweeps first";
    EXPECT_EQ(model().mountState(), "mounting");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return shown("quickShareMounting") && !shown("quickShareMountFailure"); }, 3000));

    // Mounted: the open button opens the mount point, and a share row selects the share in it.
    const fs::path point = rig.defaultMountPoint();
    rig.service->answerLast(Outcome::mounted(point));
    rig.settle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("quickShareOpenDrive"); }, 3000));
    harness.click("quickShareOpenDrive");
    // Calls the model directly with the two display names, the same pair the card's signal
    // carries, so this step does not depend on where the share row is drawn.
    model().revealRemoteShare("Studio", "Photos");
    rig.settle();
    // The mount point is opened as a file URL through the workspace, while the share is requested
    // from the viewer as a path, mount point / "Studio" / "Photos". Whole lists are compared, so
    // neither action may run twice or trigger the other.
    EXPECT_EQ(rig.workspace->opened(), std::vector<std::string>{fileURLString(point)});
    EXPECT_EQ(rig.viewer->requests(), std::vector<std::vector<fs::path>>{{point / "Studio" / "Photos"}});
}

TEST_F(QuickShareCardOverController,
       OpeningAnUnmountedDriveAsksForAMountAndLocalSharesChangeThroughTheRegistry) {
    rig.start();
    rig.peerServes("mac-peer", "Studio", {"Projects"});
    // Answering the first mount with "unmounted" leaves the drive neither mounted nor failed. That
    // is the "unavailable" state in which the open request has to ask for a mount.
    rig.service->answerLast(Outcome::unmounted());
    rig.settle();
    // A null result means the folder was accepted.
    ASSERT_TRUE(rig.add(rig.folder("Reports")) == nullptr);
    loadPanelCard();
    EXPECT_EQ(model().mountState(), "unavailable");
    const size_t mounts = rig.service->count("mount");
    model().openDrive();
    rig.settle();
    // Opening asks for a plain "mount", not the "mount+recovery" of Retry, and opens nothing while
    // the drive is still unmounted.
    EXPECT_EQ(rig.service->count("mount"), mounts + 1);
    EXPECT_TRUE(rig.workspace->opened().empty());

    ASSERT_EQ(model().localShares().size(), 1);
    const QString id = model().localShares().front().toMap()["id"].toString();
    // A newly added folder starts read-only, so the change to false below is a real change and not
    // a repeat of the default.
    EXPECT_TRUE(model().localShares().front().toMap()["readOnly"].toBool());
    model().setShareReadOnly(id, false);
    rig.settle();
    // Both ends are checked after settling: the registry, which holds the shares, and the model's
    // list, which the card draws. A change that reached just one of them would fail here.
    EXPECT_FALSE(rig.controller->registry().shares().front().readOnly);
    EXPECT_FALSE(model().localShares().front().toMap()["readOnly"].toBool());
    model().removeShare(id);
    rig.settle();
    EXPECT_TRUE(model().localShares().isEmpty());
    EXPECT_TRUE(rig.controller->registry().shares().empty());
}

TEST_F(QuickShareCardOverController, ThePanelsPickerAddsAFolderAndShowsARefusalInTheCard) {
    rig.start();
    loadPanelCard();
    card()->setProperty("expanded", true);
    ASSERT_TRUE(harness.waitForFrame());
    harness.click("quickShareAddFolderMenuBar");
    ASSERT_EQ(chooser->starts.size(), 1u);
    // The chooser must open at the home folder handed over in the services, not at the home of
    // whoever runs the tests.
    EXPECT_EQ(chooser->starts.back(), rig.root.path() / "home");
    chooser->answer(rig.root.path() / "home");  // the home folder itself is refused
    rig.settle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("quickShareFolderPickerBanner"); }, 3000));
    harness.click("folderPickerDismiss");
    // The button in the card has to clear the error in the picker itself, since the banner's text
    // is bound to it and would otherwise stay.
    EXPECT_FALSE(model().folderPicker()->hasError());

    harness.click("quickShareAddFolderMenuBar");
    chooser->answer(rig.folder("Projects"));
    rig.settle();
    EXPECT_TRUE(QTest::qWaitFor([&] { return harness.visibleTexts().contains("Projects"); }, 3000));
    // Two folders were chosen and one share exists, so the refused home folder left nothing
    // behind.
    EXPECT_EQ(rig.controller->viewModel().localShares().size(), 1u);
}

// ---- the card in the menu-bar panel, over the app model ----

class QuickShareCardInPanel : public ::testing::Test {
protected:
    // Defaults are registered before the harness and the pairing model use them. The factory in
    // the options hands out the scripted service whatever mount it is given, so tests can read the
    // requests and answer them. pump() at the end runs the work queued by the launch.
    QuickShareCardInPanel() {
        appearance.setMode(Appearance::Mode::light);
        SettingsDefaults::registerInto(*test.defaults);
        harness.useDefaults(*test.defaults);
        PairingViewModel::Options options{[] { return std::optional<std::string>("Studio"); }};
        options.isUnitTestHost = true;
        options.makeQuickShareMountService = [this](const std::shared_ptr<IncomingDropMount>&) {
            return service;
        };
        pairing = PairingViewModel::make(test.environment(), "m-self", std::move(options));
        pump();
    }
    // The pairing model goes first, while the queues, the service and the rest of the fixture
    // still exist, and the pump then runs whatever its destruction left queued. Left to the
    // members' own destruction, that last work would get no such pump.
    ~QuickShareCardInPanel() override {
        pairing.reset();
        pump();
    }
    void pump() { test.queues->runUntilIdle(); }
    bool shown(const QString& name) const {
        QQuickItem* item = harness.item(name);
        return item && item->isVisible();
    }

    // Declared first and so destroyed last, because the defaults and the queues in it serve the
    // members below.
    platform::TestEnvironment test = platform::makeTestEnvironment(false);
    std::shared_ptr<quicksharetest::ScriptedMountService> service =
        std::make_shared<quicksharetest::ScriptedMountService>();
    std::shared_ptr<PairingViewModel> pairing;
    Appearance appearance{nullptr};
    ViewHarness harness{appearance};
};

TEST_F(QuickShareCardInPanel, ThePanelShowsTheCardAndItsRetryMountsAfterASweep) {
    // The launch clean-up, then the first mount, which fails.
    for (auto& call : service->calls)
        if (call.kind == "cleanup" && call.done)
            call.done();
    pump();
    // An ASSERT, because the answer on the next line needs a pending mount. At this point there
    // must be exactly one, with no recovery sweep.
    ASSERT_EQ(service->kinds(), std::vector<std::string>{"mount"});
    service->answerLast(Outcome::failed("mount.nfs: access denied by server"));
    pump();

    const QString fixture =
        QStringLiteral(FERROVEL_SOURCE_DIR "/FerrovelApp/tests/fixtures/MenuBarPanelView.qml");
    ASSERT_TRUE(
        harness.loadFile(fixture, {{"pairing", QVariant::fromValue(static_cast<QObject*>(pairing.get()))}}))
        << harness.errors().toStdString();
    ASSERT_TRUE(harness.waitForFrame());
    QQuickItem* card = harness.item("panelQuickShareCard");
    ASSERT_TRUE(card && card->isVisible());
    EXPECT_TRUE(harness.item("quickShareSlot")->isAncestorOf(card));
    EXPECT_TRUE(harness.visibleTexts().contains("Ferrovel Drive unavailable")) << "the status line";
    // The mount has failed, yet there is no Retry button: the collapsed card reports the failure
    // in its status line alone.
    EXPECT_EQ(harness.item("quickShareRetryMount"), nullptr);

    // The header is looked up below this card, as the panel may hold other cards with a header of
    // the same name.
    harness.click(harness.geometry(viewtest::descendant(card, "disclosureCardHeader")).center());
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("quickShareRetryMount"); }, 5000));
    // The card unfolds over a moment: the button is pressed where it rests once the card is open.
    QQuickItem* disclosure = viewtest::descendant(card, "disclosureCardShape")->parentItem();
    ASSERT_TRUE(QTest::qWaitFor([&] { return disclosure->property("reveal").toReal() == 1.0; }, 5000));
    QAccessibleInterface* box = QAccessible::queryAccessibleInterface(harness.item("quickShareMountFailure"));
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(QAccessible::Description), "mount.nfs: access denied by server");
    ASSERT_TRUE(harness.waitForFrame());
    EXPECT_TRUE(harness.grab().save(
        QDir(QCoreApplication::applicationDirPath()).absoluteFilePath("quickshare-panel-failed.png")));

    harness.click("quickShareRetryMount");
    pump();
    // The launch asked for a plain mount and Retry for one with recovery. The full list also shows
    // that opening the card asked for nothing by itself.
    EXPECT_EQ(service->kinds(), (std::vector<std::string>{"mount", "mount+recovery"}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown("quickShareMounting"); }, 5000));
}

}  // namespace
}  // namespace ferrovel
