#include <gtest/gtest.h>

#include <fstream>

#include "FerrovelNet/Power/LocalWakeEndpointProvider.h"
#include "NetworkNamespaces.h"
#include "platform/tests/TestFiles.h"

namespace ferrovel {
namespace {

constexpr uint32_t up = 0x1;
constexpr uint32_t loopback = 0x8;
constexpr auto ethernet = WakeInterfaceKind::ethernet;
constexpr auto wifi = WakeInterfaceKind::wifi;

Bytes mac(uint8_t last, uint8_t first = 0x02) {
    return Bytes{first, 0x11, 0x22, 0x33, 0x44, last};
}

std::vector<WireWakeEndpoint> endpointsOf(std::vector<WakeInterfaceCandidate> candidates) {
    return LocalWakeEndpointProvider([candidates] { return candidates; }).currentEndpoints();
}

TEST(LocalWakeEndpointProvider, KeepsUsableAddressesOfUpEthernetAndWifiInterfacesInOrder) {
    struct Case {
        const char* what;
        std::vector<WakeInterfaceCandidate> candidates;
        std::vector<WireWakeEndpoint> expected;
    };
    const Case cases[] = {
        {"loopback, down and kind-less are skipped",
         {{"lo", up | loopback, mac(1), ethernet},
          {"eth1", 0x2, mac(2), ethernet},
          {"br0", up, mac(3), std::nullopt},
          {"eth0", up | 0x40, mac(4), ethernet}},
         {WireWakeEndpoint(mac(4), ethernet)}},
        {"all zero, all FF, multicast and 5-byte addresses are skipped",
         {{"a", up, Bytes(6, 0x00), ethernet},
          {"b", up, Bytes(6, 0xFF), ethernet},
          {"c", up, mac(5, 0x01), wifi},
          {"d", up, Bytes{2, 3, 4, 5, 6}, wifi},
          {"e", up, {}, wifi}},
         {}},
        {"one address twice under one kind is one endpoint, under both two",
         {{"a", up, mac(7), wifi}, {"b", up, mac(7), wifi}, {"c", up, mac(7), ethernet}},
         {WireWakeEndpoint(mac(7), ethernet), WireWakeEndpoint(mac(7), wifi)}},
        {"Ethernet by address first, then Wi-Fi",
         {{"wlan0", up, mac(0x00, 0x00), wifi},
          {"eth1", up, mac(2, 0x00), ethernet},
          {"eth0", up, mac(1, 0x00), ethernet}},
         {WireWakeEndpoint(mac(1, 0x00), ethernet), WireWakeEndpoint(mac(2, 0x00), ethernet),
          WireWakeEndpoint(mac(0x00, 0x00), wifi)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(endpointsOf(c.candidates), c.expected);
    }

    std::vector<WakeInterfaceCandidate> ten;
    for (uint8_t i = 10; i > 0; --i)
        ten.push_back({"eth" + std::to_string(i), up, mac(i), ethernet});
    const auto eight = endpointsOf(ten);
    ASSERT_EQ(eight.size(), 8u);
    EXPECT_EQ(eight.front(), WireWakeEndpoint(mac(1), ethernet));
    EXPECT_EQ(eight.back(), WireWakeEndpoint(mac(8), ethernet));

    EXPECT_TRUE(LocalWakeEndpointProvider([] { return std::vector<WakeInterfaceCandidate>{}; })
                    .currentEndpoints()
                    .empty());
}

// A veth pair in a namespace of its own: the live source sees both ends with their addresses; a sysfs
// tree that says "Ethernet with a device" makes them Ethernet, the real one (veth has no device) none.
TEST(LocalWakeEndpointProvider, LiveSourceReadsLinkLayerAddressesAndSysfsKinds) {
    if (!testing::NetworkNamespaces::available())
        GTEST_SKIP() << "needs root and ip netns";
    testing::NetworkNamespaces namespaces;
    const std::string ns = namespaces.add("wake");
    ASSERT_TRUE(namespaces.in(ns, {"link", "add", "fvwa", "address", "02:00:5e:10:00:01", "type", "veth",
                                   "peer", "name", "fvwb", "address", "02:00:5e:10:00:02"}));
    ASSERT_TRUE(namespaces.in(ns, {"link", "set", "fvwa", "up"}));
    ASSERT_TRUE(namespaces.in(ns, {"link", "set", "fvwb", "up"}));

    platform::testing::TemporaryFolder sysfs;
    for (const char* name : {"fvwa", "fvwb", "lo"}) {
        std::filesystem::create_directories(sysfs.path() / name / "device");
        std::ofstream(sysfs.path() / name / "type") << (std::string(name) == "lo" ? "772\n" : "1\n");
    }
    std::vector<WakeInterfaceCandidate> faked, real;
    std::vector<WireWakeEndpoint> fakedEndpoints, realEndpoints;
    namespaces.runIn(ns, [&] {
        faked = LocalWakeEndpointProvider::systemCandidates(sysfs.path().string());
        real = LocalWakeEndpointProvider::systemCandidates("/sys/class/net");
        fakedEndpoints = LocalWakeEndpointProvider([&] { return faked; }).currentEndpoints();
        realEndpoints = LocalWakeEndpointProvider([&] { return real; }).currentEndpoints();
    });
    const auto named = [](const std::vector<WakeInterfaceCandidate>& list, const std::string& name) {
        auto found = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.name == name; });
        return found == list.end() ? std::optional<WakeInterfaceCandidate>() : *found;
    };
    ASSERT_TRUE(named(faked, "fvwa").has_value());
    EXPECT_EQ(named(faked, "fvwa")->mac, (Bytes{0x02, 0x00, 0x5e, 0x10, 0x00, 0x01}));
    EXPECT_EQ(named(faked, "fvwa")->kind, ethernet);
    EXPECT_EQ(named(real, "fvwa")->kind, std::nullopt);
    EXPECT_EQ(fakedEndpoints, (std::vector<WireWakeEndpoint>{
                                  WireWakeEndpoint(Bytes{0x02, 0x00, 0x5e, 0x10, 0x00, 0x01}, ethernet),
                                  WireWakeEndpoint(Bytes{0x02, 0x00, 0x5e, 0x10, 0x00, 0x02}, ethernet)}));
    EXPECT_TRUE(realEndpoints.empty());
}

}  // namespace
}  // namespace ferrovel
