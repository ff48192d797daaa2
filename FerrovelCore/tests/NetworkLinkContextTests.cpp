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
    EXPECT_EQ(wifi(" Net\xFF\t").comparableSSID(), "Net\xFF");  // a name need not be UTF-8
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
    // One name in NFC on one Mac and NFD on the other is one network; a different accent is not.
    EXPECT_FALSE(NetworkLinkContext::wifiNetworksDiffer(wifi("Caf\xC3\xA9"), wifi("Cafe\xCC\x81")));
    EXPECT_FALSE(NetworkLinkContext::wifiNetworksDiffer(wifi(" Cafe\xCC\x81\n"), wifi("Caf\xC3\xA9")));
    EXPECT_TRUE(NetworkLinkContext::wifiNetworksDiffer(wifi("Caf\xC3\xA9"), wifi("Cafe\xCC\x80")));
    EXPECT_TRUE(NetworkLinkContext::wifiNetworksDiffer(wifi("Caf\xC3\xA9"), wifi("Cafe")));
    // Bytes that are not UTF-8 still compare: equal bytes are one network.
    EXPECT_FALSE(NetworkLinkContext::wifiNetworksDiffer(wifi("Net\xFF"), wifi("Net\xFF")));
    EXPECT_TRUE(NetworkLinkContext::wifiNetworksDiffer(wifi("Net\xFF"), wifi("Net\xFE")));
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
