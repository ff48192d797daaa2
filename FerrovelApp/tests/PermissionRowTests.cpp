#include <gtest/gtest.h>

#include <string>

#include "FerrovelApp/Design/SymbolTable.h"
#include "FerrovelApp/Onboarding/PermissionRowModel.h"

using namespace ferrovel;

namespace {

using K = PermissionKind;
using G = GrantStatus;
using A = PermissionAccessory;

const std::string accessibilityPurpose = "Lets Ferrovel move the pointer and type on this Mac.";
const std::string inputPurpose = "Lets Ferrovel read this Mac's keyboard and mouse to share them.";
const std::string networkPurpose = "Lets Ferrovel find and connect to your other Macs nearby.";
const std::string locationPurpose = "Shows Wi-Fi names and warns when paired Macs use different networks.";
const std::string relaunchDetail = "Granted — relaunch to activate.";
const std::string automatic = "Not needed on Linux.";

TEST(PermissionRow, EachKindHasItsTitleAndAnExistingSymbol) {
    struct Case {
        K kind;
        std::string title, symbol;
    };
    const Case cases[] = {
        {K::accessibility, "Accessibility", "accessibility"},
        {K::inputMonitoring, "Input Monitoring", "keyboard"},
        {K::localNetwork, "Local Network", "wifi"},
        {K::location, "Wi-Fi network name · Optional", "location"},
    };
    for (const Case& c : cases) {
        for (G status : {G::granted, G::notDetermined, G::denied, G::needsRelaunch, G::notApplicable}) {
            SCOPED_TRACE(c.title + " " + std::string(traceLabel(status)));
            const PermissionRow row = permissionRow(c.kind, status, true);
            EXPECT_EQ(row.title, c.title);
            EXPECT_EQ(row.symbol, c.symbol);
            EXPECT_TRUE(SymbolTable::glyph(row.symbol).has_value());
            EXPECT_EQ(row.detailAmber, status == G::needsRelaunch) << "only a pending relaunch is amber";
        }
    }
}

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
    const Case cases[] = {
        // A fresh Mac with every settings page at hand.
        {"fresh accessibility", K::accessibility, G::notDetermined, true, accessibilityPurpose, true,
         A::grantWithOpenSettings},
        {"fresh input monitoring", K::inputMonitoring, G::notDetermined, true, inputPurpose, true,
         A::grantWithOpenSettings},
        {"fresh local network", K::localNetwork, G::granted, true, networkPurpose, false, A::grantedLabel},
        {"fresh location", K::location, G::notDetermined, true, locationPurpose, false, A::grant},
        // Without a page: no button that cannot work, and nothing to stack.
        {"accessibility without a page", K::accessibility, G::notDetermined, false, accessibilityPurpose,
         false, A::grant},
        {"input monitoring without a page", K::inputMonitoring, G::notDetermined, false, inputPurpose, false,
         A::grant},
        {"granted", K::accessibility, G::granted, true, accessibilityPurpose, false, A::grantedLabel},
        {"granted without a page", K::inputMonitoring, G::granted, false, inputPurpose, false,
         A::grantedLabel},
        {"relaunch", K::inputMonitoring, G::needsRelaunch, true, relaunchDetail, false, A::quitAndReopen},
        {"relaunch without a page", K::inputMonitoring, G::needsRelaunch, false, relaunchDetail, false,
         A::quitAndReopen},
        {"no local network page", K::localNetwork, G::notApplicable, false, automatic, false, A::none},
        {"not applicable with a page", K::accessibility, G::notApplicable, true, automatic, false, A::none},
        // A local-network refusal reads not determined: the page, never a grant.
        {"local network refused", K::localNetwork, G::notDetermined, true, networkPurpose, false,
         A::openSettings},
        {"local network refused, no page", K::localNetwork, G::notDetermined, false,
         "Allow Ferrovel when macOS asks.", false, A::none},
        {"accessibility denied", K::accessibility, G::denied, true, "Not granted.", false, A::openSettings},
        {"network denied, no page", K::localNetwork, G::denied, false, "Not granted.", false, A::none},
        {"location denied", K::location, G::denied, true, "Not granted — input sharing still works.", false,
         A::openSettings},
        {"location denied, no page", K::location, G::denied, false,
         "Not granted — input sharing still works.", false, A::none},
        {"location granted", K::location, G::granted, true, locationPurpose, false, A::grantedLabel},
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
    EXPECT_EQ(rows.kinds(), (QStringList{"accessibility", "inputMonitoring", "localNetwork", "location"}));
    const QVariantMap row = rows.row("inputMonitoring", "needsRelaunch", false);
    EXPECT_EQ(row.value("title").toString(), "Input Monitoring");
    EXPECT_EQ(row.value("symbol").toString(), "keyboard");
    EXPECT_EQ(row.value("detail").toString(), QString::fromStdString(relaunchDetail));
    EXPECT_TRUE(row.value("detailAmber").toBool());
    EXPECT_FALSE(row.value("stacked").toBool());
    EXPECT_EQ(row.value("accessory").toString(), "quitAndReopen");
    EXPECT_EQ(rows.row("accessibility", "notDetermined", true).value("accessory").toString(),
              "grantWithOpenSettings");
    EXPECT_TRUE(rows.row("camera", "granted", true).isEmpty());
    EXPECT_TRUE(rows.row("accessibility", "Granted", true).isEmpty());
    EXPECT_TRUE(rows.row("accessibility", "", true).isEmpty());

    EXPECT_TRUE(rows.hasSettingsPage("accessibility", false));
    EXPECT_FALSE(rows.hasSettingsPage("localNetwork", false));
    EXPECT_TRUE(rows.hasSettingsPage("localNetwork", true));
    EXPECT_FALSE(rows.hasSettingsPage("camera", true));
}

}  // namespace
