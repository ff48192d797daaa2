#include <gtest/gtest.h>

#include <unordered_set>

#include "FerrovelCore/Wire/NetworkLinkContext.h"
#include "FerrovelCore/Wire/PeerOperationKey.h"

using namespace ferrovel;

namespace {
NetworkLinkContext wifi(std::optional<std::string> ssid) {
    return {NetworkLinkKind::wifi, std::move(ssid)};
}
}  // namespace

TEST(NetworkLinkContext, ComparableSSIDIsTheTrimmedWifiName) {
    EXPECT_EQ(wifi("  Home\n").comparableSSID(), "Home");
    EXPECT_EQ(wifi("\xC2\xA0"
                   "Caf\xC3\xA9"
                   "\xE3\x80\x80")
                  .comparableSSID(),
              "Caf\xC3\xA9");  // NBSP, ideographic space
    EXPECT_EQ(wifi("My Net").comparableSSID(), "My Net");
    EXPECT_EQ(wifi("   ").comparableSSID(), std::nullopt);
    EXPECT_EQ(wifi(std::nullopt).comparableSSID(), std::nullopt);
    EXPECT_EQ((NetworkLinkContext{NetworkLinkKind::ethernet, "Home"}).comparableSSID(), std::nullopt);
}

TEST(NetworkLinkContext, WifiNetworksDifferOnlyForTwoKnownDifferentNames) {
    EXPECT_FALSE(NetworkLinkContext::wifiNetworksDiffer(wifi("Home"), wifi(" Home ")));
    EXPECT_TRUE(NetworkLinkContext::wifiNetworksDiffer(wifi("Home"), wifi("home")));
    EXPECT_FALSE(
        NetworkLinkContext::wifiNetworksDiffer(wifi("Home"), {NetworkLinkKind::ethernet, std::nullopt}));
    EXPECT_FALSE(NetworkLinkContext::wifiNetworksDiffer(NetworkLinkContext::unknown(), wifi("Home")));
    EXPECT_FALSE(NetworkLinkContext::wifiNetworksDiffer(wifi("Home"), NetworkLinkContext::unknown()));
    EXPECT_FALSE(NetworkLinkContext::wifiNetworksDiffer(wifi("Home"), wifi(" ")));
    // No SSID and an empty SSID are different values, though neither can be compared.
    EXPECT_NE(wifi(std::nullopt), wifi(""));
}

TEST(PeerOperationKey, IsKeyedByPeerAndOperation) {
    const PeerOperationKey a{"mac-a", 1}, b{"mac-b", 1};
    EXPECT_NE(a, b);
    EXPECT_EQ(a, (PeerOperationKey{"mac-a", 1}));
    std::unordered_set<PeerOperationKey> keys = {a, b, PeerOperationKey{"mac-a", 1}};
    EXPECT_EQ(keys.size(), 2u);
    EXPECT_EQ(a.id(), a);
}
