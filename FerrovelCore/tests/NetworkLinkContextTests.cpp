#include <gtest/gtest.h>

#include <unordered_set>

#include "FerrovelCore/Wire/NetworkLinkContext.h"
#include "FerrovelCore/Wire/PeerOperationKey.h"

using namespace ferrovel;

namespace {
NetworkLinkContext wifiLink(std::optional<std::string> ssid) {
    return {NetworkLinkKind::wifi, std::move(ssid)};
}
}  // namespace

TEST(NetworkLinkContext, ComparableSSIDIsTheTrimmedWifiName) {
    EXPECT_EQ(wifiLink("  Home\n").comparableSSID(), "Home");
    EXPECT_EQ(wifiLink("\xC2\xA0"
                       "Caf\xC3\xA9"
                       "\xE3\x80\x80")
                  .comparableSSID(),
              "Caf\xC3\xA9");  // NBSP, ideographic space
    EXPECT_EQ(wifiLink("My Net").comparableSSID(), "My Net");
    EXPECT_EQ(wifiLink(" Net\xFF\t").comparableSSID(), "Net\xFF");  // a name need not be UTF-8
    EXPECT_EQ(wifiLink("   ").comparableSSID(), std::nullopt);
    EXPECT_EQ(wifiLink(std::nullopt).comparableSSID(), std::nullopt);
    EXPECT_EQ((NetworkLinkContext{NetworkLinkKind::ethernet, "Home"}).comparableSSID(), std::nullopt);
}

TEST(NetworkLinkContext, WifiNetworksDifferOnlyForTwoKnownDifferentNames) {
    EXPECT_FALSE(NetworkLinkContext::wifiNetworksDiffer(wifiLink("Home"), wifiLink(" Home ")));
    EXPECT_TRUE(NetworkLinkContext::wifiNetworksDiffer(wifiLink("Home"), wifiLink("home")));
    EXPECT_FALSE(
        NetworkLinkContext::wifiNetworksDiffer(wifiLink("Home"), {NetworkLinkKind::ethernet, std::nullopt}));
    EXPECT_FALSE(NetworkLinkContext::wifiNetworksDiffer(NetworkLinkContext::unknown(), wifiLink("Home")));
    EXPECT_FALSE(NetworkLinkContext::wifiNetworksDiffer(wifiLink("Home"), NetworkLinkContext::unknown()));
    EXPECT_FALSE(NetworkLinkContext::wifiNetworksDiffer(wifiLink("Home"), wifiLink(" ")));
    // One name in NFC on one Mac and NFD on the other is one network; a different accent is not.
    EXPECT_FALSE(NetworkLinkContext::wifiNetworksDiffer(wifiLink("Caf\xC3\xA9"), wifiLink("Cafe\xCC\x81")));
    EXPECT_FALSE(
        NetworkLinkContext::wifiNetworksDiffer(wifiLink(" Cafe\xCC\x81\n"), wifiLink("Caf\xC3\xA9")));
    EXPECT_TRUE(NetworkLinkContext::wifiNetworksDiffer(wifiLink("Caf\xC3\xA9"), wifiLink("Cafe\xCC\x80")));
    EXPECT_TRUE(NetworkLinkContext::wifiNetworksDiffer(wifiLink("Caf\xC3\xA9"), wifiLink("Cafe")));
    // Bytes that are not UTF-8 still compare: equal bytes are one network.
    EXPECT_FALSE(NetworkLinkContext::wifiNetworksDiffer(wifiLink("Net\xFF"), wifiLink("Net\xFF")));
    EXPECT_TRUE(NetworkLinkContext::wifiNetworksDiffer(wifiLink("Net\xFF"), wifiLink("Net\xFE")));
    // No SSID and an empty SSID are different values, though neither can be compared.
    EXPECT_NE(wifiLink(std::nullopt), wifiLink(""));
}

TEST(PeerOperationKey, IsKeyedByPeerAndOperation) {
    const PeerOperationKey a{"mac-a", 1}, b{"mac-b", 1};
    EXPECT_NE(a, b);
    EXPECT_EQ(a, (PeerOperationKey{"mac-a", 1}));
    std::unordered_set<PeerOperationKey> keys = {a, b, PeerOperationKey{"mac-a", 1}};
    EXPECT_EQ(keys.size(), 2u);
    EXPECT_EQ(a.id(), a);
}
