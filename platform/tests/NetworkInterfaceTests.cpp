#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "NetworkTestSupport.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Log/Logger.h"
#include "platform/Network/Interfaces.h"

using namespace ferrovel::platform;
namespace fs = std::filesystem;

namespace {

// A folder laid out like /sys/class/net.
struct FakeSysfs {
    fs::path root = fs::temp_directory_path() / ("ferrovel-sysfs-" + std::to_string(::getpid()));
    FakeSysfs() { fs::create_directories(root); }
    ~FakeSysfs() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void add(const std::string& name, int type, bool device, bool wireless = false) {
        fs::create_directories(root / name);
        std::ofstream(root / name / "type") << type << "\n";
        if (device)
            fs::create_directories(root / name / "device");
        if (wireless)
            fs::create_directories(root / name / "wireless");
    }
};

TEST(NetworkInterfaceKind, ComesFromTheSysfsEntry) {
    FakeSysfs sysfs;
    sysfs.add("eth0", 1, true);
    sysfs.add("wlan0", 1, true, true);
    sysfs.add("veth1", 1, false);
    sysfs.add("tun0", 65534, false);
    sysfs.add("lo", 772, false);
    struct Case {
        const char* name;
        InterfaceType expected;
    };
    const Case cases[] = {
        {"eth0", InterfaceType::wiredEthernet},  {"wlan0", InterfaceType::wifi},
        {"veth1", InterfaceType::wiredEthernet}, {"tun0", InterfaceType::other},
        {"lo", InterfaceType::loopback},         {"missing0", InterfaceType::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classifyInterface(c.name, false, sysfs.root.string()), c.expected);
    }
    EXPECT_EQ(classifyInterface("anything", true, sysfs.root.string()), InterfaceType::loopback);
}

TEST(NetworkInterfaceKind, TheDefaultWiFiInterfaceIsTheFirstWirelessOneInOrder) {
    FakeSysfs sysfs;
    sysfs.add("eth0", 1, true);
    sysfs.add("wlp2s0", 1, true, true);
    sysfs.add("wlan1", 1, true);
    fs::create_directories(sysfs.root / "wlan1" / "phy80211");
    const auto snapshot = [&](std::vector<std::string> names) {
        InterfaceSnapshot s;
        for (const std::string& name : names)
            s.interfaces.push_back({name, 1, classifyInterface(name, name == "lo", sysfs.root.string()), true,
                                    name == "lo", true});
        return s;
    };
    const struct {
        const char* what;
        std::vector<std::string> names;
        std::optional<std::string> expected;
    } cases[] = {
        {"no interface", {}, std::nullopt},
        {"Ethernet only", {"lo", "eth0"}, std::nullopt},
        {"one Wi-Fi interface", {"lo", "eth0", "wlp2s0"}, "wlp2s0"},
        {"two, in the snapshot's order", {"lo", "wlan1", "eth0", "wlp2s0"}, "wlan1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(defaultWiFiInterface(snapshot(c.names)), c.expected);
    }
    // The live lookup reads this machine's interfaces against the tree: none of its names is wireless here.
    EXPECT_EQ(defaultWiFiInterface(sysfs.root.string()), std::nullopt);
}

TEST(NetworkInterfaceDirectHost, OnlyUpPhysicalEthernetOrWifiQualifies) {
    auto make = [](std::string name, InterfaceType type, bool up, bool loopback, bool physical) {
        NetworkInterface i;
        i.name = std::move(name);
        i.type = type;
        i.isUp = up;
        i.isLoopback = loopback;
        i.isPhysical = physical;
        return i;
    };
    struct Case {
        NetworkInterface interface;
        bool expected;
    };
    const Case cases[] = {
        {make("eth0", InterfaceType::wiredEthernet, true, false, true), true},
        {make("wlan0", InterfaceType::wifi, true, false, true), true},
        {make("eth1", InterfaceType::wiredEthernet, false, false, true), false},
        {make("veth0", InterfaceType::wiredEthernet, true, false, false), false},
        {make("lo", InterfaceType::loopback, true, true, false), false},
        {make("wwan0", InterfaceType::other, true, false, true), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interface.name);
        EXPECT_EQ(isDirectHostInterface(c.interface), c.expected);
    }
    {
        DirectHostInterfaceOverride only({"lo"});
        EXPECT_TRUE(isDirectHostInterface(cases[4].interface));
        EXPECT_FALSE(isDirectHostInterface(cases[0].interface));
        EXPECT_TRUE(isDirectHostInterfaceName("lo"));
    }
    EXPECT_FALSE(isDirectHostInterfaceName("lo"));
}

TEST(NetworkInterfaceSnapshot, ListsTheLoopbackInterfaceAndItsAddress) {
    auto addresses = readInterfaceAddresses();
    ASSERT_TRUE(addresses);
    auto loopback = std::find_if(addresses->begin(), addresses->end(), [](const InterfaceAddress& a) {
        return a.family == AF_INET && a.text() == "127.0.0.1";
    });
    ASSERT_NE(loopback, addresses->end());
    EXPECT_TRUE(loopback->isLoopback);
    EXPECT_TRUE(loopback->isUp);

    auto snapshot = readInterfaceSnapshot();
    const NetworkInterface* lo = snapshot.interfaceNamed(loopback->interfaceName);
    ASSERT_NE(lo, nullptr);
    EXPECT_EQ(lo->type, InterfaceType::loopback);
    EXPECT_FALSE(isDirectHostInterface(*lo));
}

TEST(NetworkPathStatus, NeedsAnAddressBeyondLoopbackAndLinkLocal) {
    auto address = [](const char* name, int family, const char* text, bool loopback) {
        InterfaceAddress a;
        a.interfaceName = name;
        a.family = family;
        inet_pton(family, text, a.bytes.data());
        a.isUp = a.isRunning = true;
        a.isLoopback = loopback;
        return a;
    };
    InterfaceSnapshot loopbackOnly;
    loopbackOnly.addresses = {address("lo", AF_INET, "127.0.0.1", true)};
    EXPECT_FALSE(NetworkPath::fromSnapshot(loopbackOnly).isSatisfied());

    InterfaceSnapshot linkLocalOnly;
    linkLocalOnly.addresses = {address("eth0", AF_INET6, "fe80::1", false)};
    EXPECT_FALSE(NetworkPath::fromSnapshot(linkLocalOnly).isSatisfied());

    InterfaceSnapshot lan;
    lan.addresses = {address("lo", AF_INET, "127.0.0.1", true),
                     address("eth0", AF_INET, "192.168.1.9", false)};
    EXPECT_TRUE(NetworkPath::fromSnapshot(lan).isSatisfied());
    lan.addresses[1].isRunning = false;  // cable out
    EXPECT_FALSE(NetworkPath::fromSnapshot(lan).isSatisfied());
}

TEST(NetworkPathMonitor, ManualMonitorReportsTheStartingPathAndThenOnlyChanges) {
    ManualDispatchQueueFactory queues;
    NetworkPath satisfied;
    satisfied.status = NetworkPath::Status::satisfied;
    ManualPathMonitor monitor(satisfied);
    std::vector<NetworkPath> seen;
    monitor.setUpdateHandler([&](const NetworkPath& p) { seen.push_back(p); });
    monitor.start(queues.makeQueue("app.ferrovel.peerdiscovery"));
    queues.runUntilIdle();
    ASSERT_EQ(seen.size(), 1u);
    monitor.update(satisfied);
    queues.runUntilIdle();
    EXPECT_EQ(seen.size(), 1u);
    monitor.update(NetworkPath{});
    queues.runUntilIdle();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[1].isSatisfied());
    monitor.cancel();
    monitor.update(satisfied);
    queues.runUntilIdle();
    EXPECT_EQ(seen.size(), 2u);
}

TEST(NetworkPathMonitor, LiveMonitorReportsTheCurrentPathOnStart) {
    LiveDispatchQueueFactory queues{1};
    auto monitor = makeLivePathMonitor();
    auto paths = std::make_shared<nettest::Recorder<NetworkPath>>();
    monitor->setUpdateHandler([paths](const NetworkPath& p) { paths->add(p); });
    monitor->start(queues.makeQueue("monitor"));
    ASSERT_TRUE(paths->waitForCount(1));
    EXPECT_EQ(paths->values()[0], NetworkPath::fromSnapshot(readInterfaceSnapshot()));
    EXPECT_TRUE(paths->values()[0].usesInterfaceType(InterfaceType::loopback));
    monitor->cancel();
    monitor->cancel();
}

TEST(NetworkPeerToPeer, TheSecondaryPathIsUnavailableAndSaidSoOnce) {
    // The notice is once per process: ask in a fresh one, so neither earlier tests nor a repeated run
    // of this one have used it up. The child's exit code is the number of notices it heard.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LogCapture capture;
            const bool available = peerToPeerInterfaceAvailable() || peerToPeerInterfaceAvailable();
            auto lines = capture.lines();
            auto mentions = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                return line.find("secondary motion path stays suspended") != std::string::npos;
            });
            std::_Exit(available ? 100 : static_cast<int>(std::min<long>(mentions, 99)));
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
