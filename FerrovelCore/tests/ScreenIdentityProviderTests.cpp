/*
 * Tests how hardware facts about a display become a screen identity: machine, UUID and a fallback
 * string. The fallback is built first on its own, then as part of the whole identity, including
 * displays that cannot be told apart.
 */
#include <gtest/gtest.h>

#include "FerrovelCore/Mesh/ScreenIdentityProvider.h"

using namespace ferrovel;

TEST(ScreenIdentityProvider, FallbackNamesThePanelTheNumbersOrNothing) {
    struct Case {
        const char* what;
        ScreenHardwareFacts facts;
        const char* fallback;
    };
    // The built-in flag wins over any numbers. Otherwise the three numbers are joined with colons,
    // and zeros are written out, so a serial alone still gives a distinct string.
    const Case cases[] = {
        {"built-in panel with numbers", {1, "", 1552, 41131, 7, true}, "builtin"},
        {"external with numbers", {2, "", 16, 5, 0}, "16:5:0"},
        {"serial alone", {3, "", 0, 0, 4'294'967'295u}, "0:0:4294967295"},
        {"external without numbers", {4, "", 0, 0, 0}, "0:0:0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ScreenIdentityProvider::fallbackString(c.facts), c.fallback);
    }
}

TEST(ScreenIdentityProvider, IdentityCarriesTheMachineTheUUIDAndTheFallback) {
    const MachineID mac("mac-a");
    const ScreenHardwareFacts withUUID{7, "37D8832A-2D66-02CA-B9F7-8F30A301B230", 1552, 41131, 0, false};
    EXPECT_EQ(ScreenIdentityProvider::screenID(withUUID, mac),
              ScreenID(mac, "37D8832A-2D66-02CA-B9F7-8F30A301B230", "1552:41131:0"));

    // Two displays with neither UUID nor numbers share the fallback: nothing tells them apart.
    const ScreenHardwareFacts first{1, "", 0, 0, 0, false}, second{2, "", 0, 0, 0, false};
    const ScreenID a = ScreenIdentityProvider::screenID(first, mac);
    const ScreenID b = ScreenIdentityProvider::screenID(second, mac);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a.uuid.empty());
    EXPECT_EQ(a.fallback, ScreenID::ambiguousFallback);
    // Equal values do not prove one screen: with the ambiguous fallback and no UUID, isSameScreen
    // must say no even though a == b.
    EXPECT_FALSE(a.isSameScreen(b));
}
