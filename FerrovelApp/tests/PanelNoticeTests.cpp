/*
 * Tests the notices of the panel, first as model state and then as banners on screen. The model
 * tests set inputs and read back which rows are shown, or install operations that write to a trace
 * and compare the sequence of calls after an action. The view tests load a QML file of banners
 * through a shared fixture, whose load() also waits for a frame so that sizes and line counts can
 * be read. Clicks on banner buttons are observed through counters on the root object.
 */
#include <gtest/gtest.h>
#include <QAccessible>
#include <QQuickItem>
#include <QTest>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/Pairing/TrustTroubleTexts.h"
#include "FerrovelApp/Panel/MenuBarPanelModel.h"
#include "FerrovelApp/tests/ViewTestSupport.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {
namespace {

using Trace = std::vector<std::string>;
using Cause = TrustTrouble::Cause;

const QString bannerFixtures = QStringLiteral(FERROVEL_SOURCE_DIR "/FerrovelApp/tests/fixtures/");

// Each row depends on its own input, and the list has a fixed order that does not follow the order
// of the setters. The "several at once" case sets trust trouble, jump failure and permissions, and
// expects them back in the opposite order.
TEST(PanelNoticeRows, EachRowByItsOwnInputInTheirOrder) {
    struct Case {
        const char* what;
        std::function<void(MenuBarPanelModel&)> set;
        QStringList rows;
    };
    // Fills in eight inputs for eight rows. The local pointer lock is left out on purpose of the
    // table: with it set, "pointerLock" would take the place of "remotePointerLock", as the second
    // case shows, so those two never appear together here.
    const auto everything = [](MenuBarPanelModel& m) {
        m.setPointerHolderName("Studio");
        m.setDegradedPermissions({"Accessibility"});
        m.setJumpFailureMessage("The jump failed.");
        m.setPairingRefusalMessage("Studio refused.");
        m.setMeshSplitMessage("Studio can't be reached.");
        m.setMeshReachabilityHint("Move Studio's screens.");
        m.setMeshStranded(true);
        m.setTrustTrouble(TrustTrouble::Notice{"m-studio", "Studio", Cause::peerNotAnswering});
    };
    const Case cases[] = {
        {"nothing to say", [](auto&) {}, {}},
        {"locked here with a holder named: only this Mac's banner",
         [](auto& m) {
             m.setPointerLockedToScreen(true);
             m.setPointerHolderName("Studio");
         },
         {"pointerLock"}},
        {"held by a Mac", [](auto& m) { m.setPointerHolderName("Studio"); }, {"remotePointerLock"}},
        {"no permission missing adds no row", [](auto& m) { m.setDegradedPermissions({}); }, {}},
        {"several at once",
         [](auto& m) {
             m.setTrustTrouble(TrustTrouble::Notice{"m-a", "A", Cause::introductionIdentityChanged});
             m.setJumpFailureMessage("The jump failed.");
             m.setDegradedPermissions({"Input Monitoring"});
         },
         {"permissions", "jumpFailure", "trustTrouble"}},
        {"every row",
         everything,
         {"remotePointerLock", "permissions", "jumpFailure", "pairingRefusal", "splitDesk",
          "arrangementRefused", "strandedMac", "trustTrouble"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new model for each case, so no input of an earlier case can add a row to a later one.
        MenuBarPanelModel model;
        c.set(model);
        EXPECT_EQ(model.noticeRows(), c.rows);
    }
}

// Only a partitioned verdict produces a message. No verdict, a connected mesh and an undecidable
// one all give nullopt, so an uncertain state is not reported as a split.
TEST(PanelNoticeRows, TheSplitMessageNeedsAManagersVerdictNamingMacs) {
    // Knows a single machine id, which shows that the message uses the looked-up name "Beta" and
    // not the raw id "m-b".
    const MacNames::DisplayNameLookup names = [](const std::string& id) {
        return id == "m-b" ? std::string("Beta") : std::string();
    };
    EXPECT_EQ(panelMeshSplitMessage(std::nullopt, names), std::nullopt) << "no session manager";
    EXPECT_EQ(panelMeshSplitMessage(MeshReachability::Connectivity::connected(), names), std::nullopt);
    EXPECT_EQ(panelMeshSplitMessage(MeshReachability::Connectivity::undecidable(), names), std::nullopt);
    const auto split =
        panelMeshSplitMessage(MeshReachability::Connectivity::partitioned({MachineID("m-b")}), names);
    ASSERT_TRUE(split.has_value());
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // check. The rest of the message may change without failing the test; the full text is printed
    // on a mismatch.
    EXPECT_EQ(split->rfind("Beta can't be reached from this computer.", 0), 0u) << *split;
}

// The variant form takes a map with id, name and cause and gives back one that also carries the
// ready-made title and button title, so a view need not build them.
TEST(PanelNoticeRows, TheTrustButtonsTitleAndTheBannersTexts) {
    MenuBarPanelModel model;
    // With no notice the variant is invalid rather than an empty map, which lets a view test for
    // its presence.
    EXPECT_FALSE(model.trustTroubleVariant().isValid());
    model.setTrustTroubleVariant(
        QVariantMap{{"machineID", "m-s"}, {"name", "Studio"}, {"cause", "peerNotAnswering"}});
    const QVariantMap shown = model.trustTroubleVariant().toMap();
    EXPECT_EQ(shown.value("machineID"), "m-s");
    EXPECT_EQ(shown.value("title"), "Studio isn't answering this computer");
    EXPECT_EQ(shown.value("actionTitle"), "Open Paired Computers");
    // A valid notice is still set at this point. The unknown cause must clear it, not merely be
    // ignored, or the old notice would stay on show.
    model.setTrustTroubleVariant(QVariantMap{{"machineID", "m-s"}, {"name", "Studio"}, {"cause", "bored"}});
    EXPECT_FALSE(model.trustTrouble().has_value()) << "an unknown cause is no notice";
}

// Operations that record what they are asked; `discovered` answers pair().
MenuBarPanelModel::Operations recording(Trace& trace, const bool& discovered, const bool& forceAwake) {
    MenuBarPanelModel::Operations ops;
    // Any tab other than the expected one is logged as plain "tab", so a wrong tab shows up as a
    // mismatch in the trace.
    ops.setSettingsTargetTab = [&](SettingsTab tab) {
        trace.push_back(tab == SettingsTab::macs ? "tab macs" : "tab");
    };
    ops.showSettingsWindow = [&] { trace.push_back("settingsWindow"); };
    ops.pair = [&](const std::string& id) {
        trace.push_back("pair " + id);
        return discovered;
    };
    ops.setPointerLockedToScreen = [&](bool locked) { trace.push_back(locked ? "lock" : "unlock"); };
    ops.openPermissionSettings = [&] { trace.push_back("permissionSettings"); };
    ops.fixMeshLayout = [&] { trace.push_back("fixLayout"); };
    // Reading the flag leaves its own entry in the trace, which proves that the model asked for
    // the current value before it wrote a new one.
    ops.meshForceAwake = [&] {
        trace.push_back("readForceAwake");
        return forceAwake;
    };
    ops.setMeshForceAwake = [&](bool value) { trace.push_back(value ? "keepAwake" : "stopKeepingAwake"); };
    ops.allowMeshSleep = [&] { trace.push_back("sleepNow"); };
    return ops;
}

// The cause picks the first step: a peer that does not answer leads to Settings, a changed
// identity to a new pairing. If pair() returns false, Settings is the fallback. Taking the third
// case through: "pair m-studio" fails, the tab is chosen, Settings opens, the panel is dismissed.
TEST(PanelNoticeActions, ResolvingTrustTroubleByCause) {
    struct Case {
        const char* what;
        Cause cause;
        bool discovered;
        bool panelActions;
        Trace expected;
    };
    // The tab is chosen before the window opens in each case that gets to Settings. Without panel
    // actions the model uses its own showSettingsWindow operation and there is no dismiss step.
    const Case cases[] = {
        {"a Mac not answering opens Settings at Macs",
         Cause::peerNotAnswering,
         true,
         true,
         {"tab macs", "openSettings", "dismiss"}},
        {"a changed identity pairs again and hides the panel",
         Cause::introductionIdentityChanged,
         true,
         true,
         {"pair m-studio", "dismiss"}},
        {"a Mac no longer discovered: Settings at Macs",
         Cause::introductionIdentityChanged,
         false,
         true,
         {"pair m-studio", "tab macs", "openSettings", "dismiss"}},
        {"without panel actions, the window",
         Cause::introductionIdentityChanged,
         false,
         false,
         {"pair m-studio", "tab macs", "settingsWindow"}},
        {"paired again without panel actions: nothing to hide",
         Cause::introductionIdentityChanged,
         true,
         false,
         {"pair m-studio"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Trace trace;
        const bool forceAwake = false;
        MenuBarPanelModel model;
        model.setOperations(recording(trace, c.discovered, forceAwake));
        if (c.panelActions)
            model.setPanelActions(MenuBarPanelActions{[&] { trace.push_back("openSettings"); },
                                                      [&] { trace.push_back("dismiss"); }});
        // Called before a notice is set, this must leave the trace empty. It also keeps the
        // comparison below exact, as nothing was logged earlier.
        model.resolveTrustTrouble();
        EXPECT_TRUE(trace.empty()) << "no notice, nothing to resolve";
        model.setTrustTrouble(TrustTrouble::Notice{"m-studio", "Studio", c.cause});
        model.resolveTrustTrouble();
        EXPECT_EQ(trace, c.expected);
    }
}

// Runs the simple actions one after the other into a single trace, then repeats them on a model
// with no operations installed.
TEST(PanelNoticeActions, BannerAndMeshCardActionsReachTheirOperationsOrNothing) {
    Trace trace;
    bool forceAwake = true;
    const bool discovered = false;
    MenuBarPanelModel model;
    // The stored copy says false while the operation will answer true. The first toggle therefore
    // logs "stopKeepingAwake"; had it used the copy, it would have asked for "keepAwake".
    model.setMeshForceAwake(false);  // the card's copy is a change behind
    EXPECT_FALSE(model.opensPermissionSettings());
    model.setOperations(recording(trace, discovered, forceAwake));
    EXPECT_TRUE(model.opensPermissionSettings());
    model.unlockPointer();
    model.openPermissionSettings();
    model.fixMeshLayout();
    model.toggleMeshForceAwake();
    // Seen by the installed operation through its reference, so the second toggle reads false and
    // asks for true without the operations being set again.
    forceAwake = false;
    model.toggleMeshForceAwake();
    model.allowMeshSleep();
    EXPECT_EQ(trace, (Trace{"unlock", "permissionSettings", "fixLayout", "readForceAwake", "stopKeepingAwake",
                            "readForceAwake", "keepAwake", "sleepNow"}));

    // Without a driver, a mesh sleep runtime or a workspace every action does nothing.
    MenuBarPanelModel bare;
    // No expectations follow: the test passes if none of these calls throws or crashes on a
    // missing operation.
    bare.unlockPointer();
    bare.openPermissionSettings();
    bare.fixMeshLayout();
    bare.toggleMeshForceAwake();
    bare.allowMeshSleep();
    // A notice is needed here, since without one resolving returns early and the missing pair
    // operation would never be reached.
    bare.setTrustTrouble(TrustTrouble::Notice{"m-studio", "Studio", Cause::introductionIdentityChanged});
    bare.resolveTrustTrouble();
}

// The banners offscreen, 296 points wide as in the panel.
class PanelBannerView : public ::testing::Test {
protected:
    // Runs before any view is loaded, so the banners come up in light mode and on the in-memory
    // store.
    PanelBannerView() {
        appearance.setMode(Appearance::Mode::light);
        harness.useDefaults(defaults);
    }
    // The frame matters as much as the file: widths, wrapped line counts and click positions are
    // only settled once the scene has been laid out.
    void load() {
        ASSERT_TRUE(harness.loadFile(bannerFixtures + "PanelBanners.qml")) << harness.errors().toStdString();
        ASSERT_TRUE(harness.waitForFrame());
    }
    // Returns null when the banner has no such item. Some tests rely on that to show that a part
    // is absent, not just hidden.
    QQuickItem* in(const char* banner, const char* name) const {
        return viewtest::descendant(harness.item(banner), QString::fromLatin1(name));
    }
    // Collects what a reader would see in one banner, button labels included. Comparing the whole
    // list also catches a text that should not be there. Visibility takes hidden parents into
    // account, so the label of a hidden button is left out.
    QStringList texts(const char* banner) const {
        QStringList shown;
        for (QQuickItem* item : viewtest::descendants(harness.item(banner)))
            if (item->inherits("QQuickText") && item->isVisible() &&
                !item->property("text").toString().isEmpty())
                shown << item->property("text").toString();
        return shown;
    }
    int lineCount(QQuickItem* text) const { return text->property("lineCount").toInt(); }

    // The harness uses the two members above it and is declared last, so it is destroyed before
    // them.
    Appearance appearance{nullptr};
    platform::InMemoryDefaultsStore defaults;
    ViewHarness harness{appearance};
};

// Three forms of one banner: with nothing to report it takes no height, without an action it shows
// its text but no button, and with an action the button appears below the text and can be clicked.
TEST_F(PanelBannerView, PermissionBannerEmptyWithoutButtonAndWithIt) {
    load();
    QQuickItem* empty = harness.item("emptyPermissions");
    EXPECT_FALSE(empty->isVisible());
    EXPECT_EQ(empty->implicitHeight(), 0) << "nothing at all, even with an action";

    const char* bare = "permissionsWithoutAction";
    EXPECT_EQ(texts(bare),
              (QStringList{"Some permissions are off",
                           "Ferrovel needs Accessibility, Input Monitoring. Turn them back on in System "
                           "Settings, under Privacy & Security."}));
    EXPECT_FALSE(in(bare, "openSystemSettingsButton")->isVisible());
    EXPECT_EQ(harness.geometry(harness.item(bare)).width(), 296);

    const char* withAction = "permissionsWithAction";
    QQuickItem* button = in(withAction, "openSystemSettingsButton");
    ASSERT_TRUE(button->isVisible());
    EXPECT_GE(
        harness.geometry(button).top() - harness.geometry(in(withAction, "permissionNoticeBody")).bottom(),
        6 + 2);
    harness.click(harness.geometry(button).center());
    EXPECT_EQ(harness.rootObject()->property("opens").toInt(), 1);
}

TEST_F(PanelBannerView, ALongJumpFailureWrapsUnderAnIconLevelWithItsFirstLine) {
    load();
    QQuickItem* message = in("longJumpFailure", "jumpFailureMessage");
    EXPECT_EQ(message->property("text").toString().size(), 600);
    // Wrapping over more than five lines is needed for the icon check below: in a block of one or
    // two lines, top and middle would be too close to tell apart.
    EXPECT_GT(lineCount(message), 5);
    EXPECT_EQ(harness.geometry(harness.item("longJumpFailure")).width(), 296);
    const QRectF icon = harness.geometry(in("longJumpFailure", "noticeSymbol"));
    const QRectF text = harness.geometry(message);
    EXPECT_LE(text.right(), harness.geometry(harness.item("longJumpFailure")).right() - 11);
    // The icon sits on the first line, not the middle of the block.
    EXPECT_LT(icon.top() - text.top(), 4);
    EXPECT_GE(icon.top(), text.top());
}

TEST_F(PanelBannerView, LockBannersChordNamesButtonsAndAccessibleNames) {
    load();
    // The globe key is a symbol inside the hint line; a chord without it is text only.
    EXPECT_NE(viewtest::descendant(in("globeLock", "pointerLockHint"), "chordGlobe"), nullptr);
    EXPECT_EQ(viewtest::descendant(in("plainLock", "pointerLockHint"), "chordGlobe"), nullptr);
    // The hint is made of three text items, with the chord between "Press " and " to unlock". That
    // is why their spaces belong to the strings.
    EXPECT_EQ(texts("plainLock"),
              (QStringList{"Pointer locked to this computer", "Press ", "⌃⌥L", " to unlock", "Unlock"}));
    harness.click(harness.geometry(in("globeLock", "unlockButton")).center());
    EXPECT_EQ(harness.rootObject()->property("unlocks").toInt(), 1);
    // The underscore keeps this rectangle from hiding the fixture's texts(), which is called again
    // below.
    const QRectF texts_ = harness.geometry(in("globeLock", "pointerLockTexts"));
    EXPECT_GE(harness.geometry(in("globeLock", "unlockButton")).left() - texts_.right(), 4);

    // The holder is named twice, as plain text, and there is nothing to press.
    EXPECT_EQ(texts("remoteLock"),
              (QStringList{"Pointer held here by <b>Studio</b>", "Unlock it from <b>Studio</b>"}));
    // Plain text keeps markup in a computer's name from being interpreted: "<b>Studio</b>" appears
    // letter by letter, as the list above expects.
    EXPECT_EQ(in("remoteLock", "remotePointerLockHeadline")->property("textFormat").toInt(),
              0 /* PlainText */);
    EXPECT_EQ(in("remoteLock", "unlockButton"), nullptr);

    // Gives an empty string if the item has no accessible interface, so the comparison fails with
    // a readable message instead of following a null pointer.
    auto accessibleName = [&](const char* name) {
        QAccessibleInterface* element = QAccessible::queryAccessibleInterface(harness.item(name));
        return element ? element->text(QAccessible::Name) : QString();
    };
    // The spoken name joins headline and hint with a full stop. The globe key, drawn as a symbol
    // on screen, has to become the word "fn" here.
    EXPECT_EQ(accessibleName("plainLock"), "Pointer locked to this computer. Press ⌃⌥L to unlock");
    EXPECT_EQ(accessibleName("globeLock"), "Pointer locked to this computer. Press fn ⌃L to unlock");
    EXPECT_EQ(accessibleName("remoteLock"),
              "Pointer held here by <b>Studio</b>. Unlock it from <b>Studio</b>");
}

// A long detail must add height, not width: the card stays at 296, the text ends at least 11
// before its right edge, and the card is at least 22 taller than the detail. A detail 60 high thus
// needs a card of 82 or more.
TEST_F(PanelBannerView, ALongTrustDetailWrapsAndTheCardKeepsItsWidth) {
    load();
    QQuickItem* banner = harness.item("trustBanner");
    EXPECT_EQ(harness.geometry(banner).width(), 296);
    QQuickItem* detail = in("trustBanner", "trustTroubleDetail");
    EXPECT_GT(lineCount(detail), 2);
    EXPECT_LE(harness.geometry(detail).right(), harness.geometry(banner).right() - 11);
    EXPECT_GE(banner->height(), detail->height() + 22);
    EXPECT_EQ(in("trustBanner", "trustTroubleTitle")->property("text").toString(),
              "Studio has a different identity now");
    QQuickItem* button = in("trustBanner", "trustTroubleButton");
    EXPECT_EQ(button->property("text").toString(), "Pair Studio…");
    harness.click(harness.geometry(button).center());
    EXPECT_EQ(harness.rootObject()->property("resolves").toInt(), 1);
}

}  // namespace
}  // namespace ferrovel
