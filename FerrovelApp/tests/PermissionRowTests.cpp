/*
 * Checks how a permission kind, a grant status and a link flag become the title, symbol, detail
 * text, colour flag, arrangement and accessory of one row. Two table tests call permissionRow
 * directly: the first crosses the kinds with five statuses, the second pins the full outcome of
 * chosen combinations. The last test asks PermissionRows for the same rows, where kind, status and
 * accessory travel as strings and the row as a variant map. No state is shared between the tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "FerrovelApp/Design/SymbolTable.h"
#include "FerrovelApp/Onboarding/PermissionRowModel.h"

using namespace ferrovel;

namespace {

using K = PermissionKind;
using G = GrantStatus;
using A = PermissionAccessory;

// These expected texts are spelled out in full and compared as whole strings, so a change of
// wording in the model, even of one character, has to be repeated here.
const std::string accessibilityPurpose =
    "The X server's XTEST lets Ferrovel move the pointer and type on this computer.";
const std::string inputPurpose =
    "The X server's XInput 2 lets Ferrovel read this computer's keyboard and mouse to share them.";
const std::string networkPurpose =
    "avahi-daemon is running: your other computers nearby find this one, and it finds them.";
const std::string locationPurpose =
    "Shows Wi-Fi names and warns when paired computers use different networks.";
const std::string noXtest =
    "The X server offers no XTEST, so Ferrovel can't move the pointer or type here. Log in to an X11 session "
    "(not Wayland) whose server has the XTEST extension.";
const std::string noXInput =
    "The X server offers no XInput 2.2, so Ferrovel can't read the keyboard and mouse. Log in to an X11 "
    "session (not Wayland) whose server has XInput 2.2.";
const std::string noDaemon =
    "avahi-daemon isn't running, so no other computer finds this one. Start it with: sudo systemctl enable "
    "--now avahi-daemon";
const std::string noName =
    "NetworkManager doesn't say which Wi-Fi network this is, so its name isn't shown \u2014 input sharing "
    "still works.";
const std::string relaunchDetail =
    "XInput 2 is there, but reading input didn't start \u2014 quit and reopen to start it.";
// Expected for the local network kind when its status is notApplicable. Location has a text of its
// own for that same status, so the two can't share this one.
const std::string automatic = "Not needed on Linux.";

// Crosses 4 kinds with 5 statuses, 20 rows in all, and keeps the link flag at true. Title and
// symbol are expected from the kind alone, so a status that changed either would fail.
TEST(PermissionRow, EachKindHasItsTitleAndAnExistingSymbol) {
    struct Case {
        K kind;
        std::string title, symbol;
    };
    const Case cases[] = {
        {K::accessibility, "Pointer and typing \u00b7 XTEST", "accessibility"},
        {K::inputMonitoring, "Keyboard and mouse \u00b7 XInput 2", "keyboard"},
        {K::localNetwork, "Finding computers \u00b7 mDNS daemon", "wifi"},
        {K::location, "Wi-Fi network name \u00b7 Optional", "location"},
    };
    for (const Case& c : cases) {
        for (G status : {G::granted, G::notDetermined, G::denied, G::needsRelaunch, G::notApplicable}) {
            SCOPED_TRACE(c.title + " " + std::string(traceLabel(status)));
            const PermissionRow row = permissionRow(c.kind, status, true);
            EXPECT_EQ(row.title, c.title);
            EXPECT_EQ(row.symbol, c.symbol);
            // A symbol name can equal the expected string and still have no entry in the table;
            // this lookup catches that case.
            EXPECT_TRUE(SymbolTable::glyph(row.symbol).has_value());
            // Comparing two booleans checks both directions: the flag must be set for
            // needsRelaunch, whatever the kind, and clear for the other four statuses.
            EXPECT_EQ(row.detailAmber, status == G::needsRelaunch) << "only a pending relaunch is amber";
        }
    }
}

// Each row says where its check stands and, when something is missing, what to do. Nothing here has a
// settings page, so a missing piece offers no button: the row follows the check.
TEST(PermissionRow, DetailArrangementAndAccessoryFollowKindStatusAndLink) {
    struct Case {
        const char* what;
        K kind;
        G status;
        bool link;
        std::string detail;
        bool stacked;
        A accessory;
    };
    // The link flag matters for some statuses and not for others. Accessibility at notDetermined
    // has no accessory without a link, but gets two stacked buttons with one. Location at
    // notDetermined with a link gets a single unstacked grant button. Input monitoring at
    // needsRelaunch offers quitAndReopen either way.
    const Case cases[] = {
        // This desktop: no page to open.
        {"XTEST present", K::accessibility, G::granted, false, accessibilityPurpose, false, A::grantedLabel},
        {"XTEST missing", K::accessibility, G::notDetermined, false, noXtest, false, A::none},
        {"XInput 2 present", K::inputMonitoring, G::granted, false, inputPurpose, false, A::grantedLabel},
        {"XInput 2 missing", K::inputMonitoring, G::notDetermined, false, noXInput, false, A::none},
        {"capture not started", K::inputMonitoring, G::needsRelaunch, false, relaunchDetail, false,
         A::quitAndReopen},
        {"daemon running", K::localNetwork, G::granted, false, networkPurpose, false, A::grantedLabel},
        {"daemon stopped", K::localNetwork, G::denied, false, noDaemon, false, A::none},
        {"daemon not checked", K::localNetwork, G::notApplicable, false, automatic, false, A::none},
        {"name read", K::location, G::granted, false, locationPurpose, false, A::grantedLabel},
        {"name unreadable", K::location, G::denied, false, noName, false, A::none},
        {"name being read", K::location, G::notDetermined, false, "Reading the Wi-Fi network's name\u2026",
         false, A::none},
        {"no Wi-Fi", K::location, G::notApplicable, false,
         "Not on Wi-Fi now: there is no network name to show.", false, A::none},
        // A system with settings pages keeps its buttons, the two of a required grant under the texts.
        {"missing with a page", K::accessibility, G::notDetermined, true, noXtest, true,
         A::grantWithOpenSettings},
        {"location with a page", K::location, G::notDetermined, true,
         "Reading the Wi-Fi network's name\u2026", false, A::grant},
        {"refused with a page", K::localNetwork, G::denied, true, noDaemon, false, A::openSettings},
        {"relaunch with a page", K::inputMonitoring, G::needsRelaunch, true, relaunchDetail, false,
         A::quitAndReopen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PermissionRow row = permissionRow(c.kind, c.status, c.link);
        EXPECT_EQ(row.detail, c.detail);
        EXPECT_EQ(row.stacked, c.stacked);
        EXPECT_EQ(row.accessory, c.accessory) << traceLabel(row.accessory);
    }
}

TEST(PermissionRow, ViewsReadTheRowsByRawText) {
    PermissionRows rows;
    // The list comparison also fixes the order of the kinds. The extra parentheses keep the commas
    // inside the braces from splitting the macro's arguments.
    EXPECT_EQ(rows.kinds(), (QStringList{"accessibility", "inputMonitoring", "localNetwork", "location"}));
    const QVariantMap row = rows.row("inputMonitoring", "needsRelaunch", false);
    EXPECT_EQ(row.value("title").toString(), QString::fromUtf8("Keyboard and mouse \u00b7 XInput 2"));
    EXPECT_EQ(row.value("symbol").toString(), "keyboard");
    EXPECT_EQ(row.value("detail").toString(), QString::fromStdString(relaunchDetail));
    EXPECT_TRUE(row.value("detailAmber").toBool());
    EXPECT_FALSE(row.value("stacked").toBool());
    EXPECT_EQ(row.value("accessory").toString(), "quitAndReopen");
    EXPECT_EQ(rows.row("accessibility", "notDetermined", true).value("accessory").toString(),
              "grantWithOpenSettings");
    // An unknown kind, a status in the wrong case and an empty status each give an empty map, not
    // a default row.
    EXPECT_TRUE(rows.row("camera", "granted", true).isEmpty());
    EXPECT_TRUE(rows.row("accessibility", "Granted", true).isEmpty());
    EXPECT_TRUE(rows.row("accessibility", "", true).isEmpty());

    // The second argument decides the answer for localNetwork, while accessibility has a page even
    // when it is false. An unknown kind has none even when it is true.
    EXPECT_TRUE(rows.hasSettingsPage("accessibility", false));
    EXPECT_FALSE(rows.hasSettingsPage("localNetwork", false));
    EXPECT_TRUE(rows.hasSettingsPage("localNetwork", true));
    EXPECT_FALSE(rows.hasSettingsPage("camera", true));
}

}  // namespace
