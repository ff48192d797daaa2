/*
 * Checks the pure decision functions behind redialing: how long to wait, whether to dial a peer
 * that discovery does not see, and which addresses and interfaces qualify. Time, jitter and
 * interface lists are all arguments, so nothing here sleeps or reads the real machine.
 * ReconnectPolicy works in nanoseconds, while UndiscoveredPeerDial works in seconds held as
 * doubles. Many cases sit in pairs on either side of a limit to fix whether the limit itself is
 * included.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cmath>
#include <limits>

#include "FerrovelNet/Policy/ReconnectPolicy.h"
#include "FerrovelNet/Policy/UndiscoveredPeerDial.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::ms;

TEST(ReconnectPolicy, BacksOffExponentiallyWithCappedJitter) {
    const ReconnectPolicy policy(200 * ms, 10'000 * ms);
    struct Case {
        int64_t attempt;
        double jitter;
        uint64_t expected;
    };
    // The delay is the base doubled once per attempt, capped at the maximum, then lengthened by up
    // to half according to the jitter. Attempt 3 with jitter 1 gives 200 * 8 = 1,600 ms, times 1.5
    // = 2,400 ms. Jitter is applied after the cap, so attempt 100 with 0.5 gives 12,500 ms, above
    // the maximum. Negative attempts count as 0, jitter is clamped to 0..1, and NaN counts as 0.
    const Case cases[] = {
        {0, 0, 200 * ms},        {3, 1, 2'400 * ms},          {6, 0, 10'000 * ms},
        {100, 0.5, 12'500 * ms}, {-5, 0, 200 * ms},           {0, 7, 300 * ms},
        {0, -1, 200 * ms},       {0, std::nan(""), 200 * ms}, {5, 0, 6'400 * ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "attempt " << c.attempt << " jitter " << c.jitter);
        EXPECT_EQ(policy.delay(c.attempt, c.jitter), c.expected);
    }
    // A base that overflows when doubled gives the maximum.
    const ReconnectPolicy huge(UINT64_MAX / 2, UINT64_MAX / 2);
    EXPECT_EQ(huge.delay(40, 0), UINT64_MAX / 2);
}

TEST(UndiscoveredPeerDial, CampaignDelays) {
    // 30 s doubled per failed campaign and capped at 300 s: 3 gives 240, while 4 would give 480
    // and is cut to 300. A negative count is treated as 0.
    const std::pair<int64_t, double> cases[] = {{-1, 30}, {0, 30}, {1, 60}, {3, 240}, {4, 300}, {50, 300}};
    for (auto [n, expected] : cases)
        EXPECT_EQ(UndiscoveredPeerDial::delay(n), expected) << n;
}

TEST(UndiscoveredPeerDial, Decisions) {
    using UndiscoveredPeerDial::Decision;
    using UndiscoveredPeerDial::State;
    const double now = 2'000'000'000;
    // 14 * 86,400 seconds.
    const double days14 = 1'209'600;
    struct Case {
        const char* what;
        std::optional<double> absentSince;
        double recordedAt;
        State state;
        Decision expected;
    };
    // Both limits are inclusive: a record exactly 14 days old may still be dialed, and 30 s of
    // absence is enough. After one failure the wait is 60 s from the last attempt, so a peer
    // absent for 500 s still waits at 59 s. Staleness is decided before dormancy, and a peer with
    // no absence time is one discovery sees, so it is left to discovery.
    const Case cases[] = {
        {"record exactly 14 days old", now - 30, now - days14, {}, Decision::dial},
        {"record a second older", now - 30, now - days14 - 1, {}, Decision::stale},
        {"record in the future", now - 30, now + 1000, {}, Decision::dial},
        {"four failed campaigns", now - 1000, now, State{4, std::nullopt, now - 1000}, Decision::dormant},
        {"stale beats dormant", now - 1000, now - days14 - 1, State{4, std::nullopt, std::nullopt},
         Decision::stale},
        {"seen by discovery", std::nullopt, now, {}, Decision::wait},
        {"absent 29 s", now - 29, now, {}, Decision::wait},
        {"absent 30 s", now - 30, now, {}, Decision::dial},
        {"one failed, attempt 59 s ago", now - 500, now, State{1, std::nullopt, now - 59}, Decision::wait},
        {"one failed, attempt 60 s ago", now - 500, now, State{1, std::nullopt, now - 60}, Decision::dial},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(UndiscoveredPeerDial::decision(now, c.absentSince, c.recordedAt, c.state), c.expected);
    }
}

TEST(UndiscoveredPeerDial, AbandonsACampaignAfter25Seconds) {
    EXPECT_FALSE(UndiscoveredPeerDial::shouldAbandon(100, 100 - 24.9));
    // 100 - 75 is exactly 25 s, which already ends the campaign. With no start time there is no
    // campaign to abandon.
    EXPECT_TRUE(UndiscoveredPeerDial::shouldAbandon(100, 75));
    EXPECT_FALSE(UndiscoveredPeerDial::shouldAbandon(100, std::nullopt));
}

TEST(UndiscoveredPeerDial, DialableHosts) {
    // The first octet may run from 1 to 223, and both ends are covered here.
    for (const char* host : {"192.168.1.20", "172.16.0.1", "10.0.0.5", "223.255.255.1", "1.0.0.0"})
        EXPECT_TRUE(UndiscoveredPeerDial::isDialableHost(host)) << host;
    // Parsing is strict: exactly four decimal octets with no leading zero, sign, space or trailing
    // dot. Well-formed addresses are still refused when they are loopback, link-local, multicast
    // or broadcast, or begin with 0.
    for (const char* host : {"192.168.1", "192.168.1.20.", "192.168.01.20", "256.1.1.1", "0.1.2.3",
                             "127.0.0.1", "169.254.10.10", "224.0.0.251", "255.255.255.255", "mac.local", "",
                             "...", "1.2.3.4.5", "fe80::1", "1.2.3.+4", "1.2.3. 4", "1.2.3.1000"})
        EXPECT_FALSE(UndiscoveredPeerDial::isDialableHost(host)) << host;
}

TEST(UndiscoveredPeerDial, EnInterfaceNames) {
    for (const char* name : {"en0", "en12"})
        EXPECT_TRUE(isEnInterfaceName(name)) << name;
    // At least one digit must follow "en", and nothing but digits.
    for (const char* name : {"en", "enx1", "bridge0", "awdl0", "en0a", "eth0", ""})
        EXPECT_FALSE(isEnInterfaceName(name)) << name;
}

platform::InterfaceAddress ipv4(const char* name, std::array<uint8_t, 4> octets, bool up = true) {
    platform::InterfaceAddress a;
    a.interfaceName = name;
    a.family = AF_INET;
    // An IPv4 address fills just the first four bytes of the array.
    std::copy(octets.begin(), octets.end(), a.bytes.begin());
    a.isUp = up;
    return a;
}

TEST(UndiscoveredPeerDial, DefaultLocalInfraHostPicksTheFirstEligibleInterface) {
    auto en = [](const std::string& name) { return isEnInterfaceName(name); };
    platform::InterfaceAddress v6;
    v6.interfaceName = "en0";
    v6.family = AF_INET6;
    v6.isUp = true;
    // en0 wins over en1 although en1 is listed first, and its link-local address is passed over
    // for the next one on the same interface.
    EXPECT_EQ(defaultLocalInfraHost({ipv4("en1", {10, 0, 0, 5}), ipv4("en0", {169, 254, 2, 2}),
                                     ipv4("en0", {192, 168, 1, 9}), v6},
                                    en),
              "192.168.1.9");
    // With only a link-local address on en0, the choice falls to en1.
    EXPECT_EQ(defaultLocalInfraHost({ipv4("en1", {10, 0, 0, 5}), ipv4("en0", {169, 254, 2, 2})}, en),
              "10.0.0.5");
    // Names are ordered as text, not by number, so en10 comes before en2. Code that relies on the
    // choice must not expect numeric order.
    EXPECT_EQ(defaultLocalInfraHost({ipv4("en10", {10, 0, 0, 10}), ipv4("en2", {10, 0, 0, 2})}, en),
              "10.0.0.10");
    // Addresses on the same interface keep their order in the list.
    EXPECT_EQ(defaultLocalInfraHost({ipv4("en0", {10, 0, 0, 1}), ipv4("en0", {10, 0, 0, 2})}, en),
              "10.0.0.1");
    // The first two fail the name filter and en0 is down, so no address is left.
    EXPECT_EQ(defaultLocalInfraHost({ipv4("lo", {127, 0, 0, 1}), ipv4("bridge0", {10, 1, 1, 1}),
                                     ipv4("en0", {10, 0, 0, 1}, false)},
                                    en),
              std::nullopt);
    EXPECT_EQ(defaultLocalInfraHost({}, en), std::nullopt);
}

}  // namespace
}  // namespace ferrovel
