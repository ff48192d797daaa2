#include <gtest/gtest.h>

#include <vector>

#include "FerrovelSecurityTransport/Pairing/UnpinnedPairingRegistry.h"

namespace ferrovel {
namespace {
constexpr uint64_t second = 1'000'000'000ull;
constexpr uint64_t t0 = 1000 * second;

TEST(UnpinnedPairingRegistry, LimitsConcurrentInboundAttemptsAndFreesSlots) {
    auto registry = UnpinnedPairingRegistry::make();
    EXPECT_EQ(registry->maxConcurrentInbound(), 4);
    EXPECT_EQ(registry->lifetimeNanos(), 180 * second);
    std::vector<std::shared_ptr<UnpinnedPairingAttempt>> inbound;
    for (int i = 0; i < 4; ++i)
        inbound.push_back(registry->beginInbound(t0));
    for (auto& a : inbound)
        ASSERT_NE(a, nullptr);
    EXPECT_EQ(registry->beginInbound(t0), nullptr);

    // Outbound attempts are never refused and never take an inbound slot.
    std::vector<std::shared_ptr<UnpinnedPairingAttempt>> outbound;
    for (int i = 0; i < 10; ++i)
        outbound.push_back(registry->beginOutbound(t0));
    EXPECT_EQ(registry->recordCount(), 14u);
    EXPECT_EQ(registry->beginInbound(t0), nullptr);

    inbound[0]->finish();
    inbound[0]->finish();  // repeating changes nothing
    auto next = registry->beginInbound(t0 + 1);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(registry->beginInbound(t0 + 1), nullptr);

    // Releasing an attempt gives its slot back.
    inbound[1].reset();
    EXPECT_NE(registry->beginInbound(t0 + 2), nullptr);  // released again at once, freeing the slot
    EXPECT_NE(registry->beginInbound(t0 + 2), nullptr);
}

TEST(UnpinnedPairingRegistry, OneSourceAddressHoldsOneInboundSlotAtATime) {
    auto registry = UnpinnedPairingRegistry::make();
    auto first = registry->beginInbound(t0, "192.0.2.7");
    ASSERT_NE(first, nullptr);
    // The same host again, however often: refused while its attempt runs; other hosts still get in.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(registry->beginInbound(t0, "192.0.2.7"), nullptr);
    auto otherHost = registry->beginInbound(t0, "192.0.2.8");
    auto thirdHost = registry->beginInbound(t0, "2001:db8::1");
    ASSERT_NE(otherHost, nullptr);
    ASSERT_NE(thirdHost, nullptr);
    EXPECT_EQ(registry->recordCount(), 3u);
    // An outbound attempt toward that host is no inbound slot of it.
    auto outbound = registry->beginOutbound(t0);
    EXPECT_EQ(registry->beginInbound(t0, "192.0.2.7"), nullptr);

    // Once its attempt ends, or outlives its lifetime, the host may try again.
    first->finish();
    auto again = registry->beginInbound(t0 + 1, "192.0.2.7");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(registry->beginInbound(t0 + 180 * second, "192.0.2.7"), nullptr);
    EXPECT_NE(registry->beginInbound(t0 + 1 + 180 * second, "192.0.2.7"), nullptr);
}

TEST(UnpinnedPairingRegistry, ExpiresAttemptsAfterTheirLifetime) {
    auto registry = UnpinnedPairingRegistry::make();
    std::vector<std::shared_ptr<UnpinnedPairingAttempt>> held;
    for (int i = 0; i < 4; ++i)
        held.push_back(registry->beginInbound(t0));
    auto outbound = registry->beginOutbound(t0);

    EXPECT_EQ(registry->beginInbound(t0 + 180 * second - 1'000'000), nullptr);  // 179.999 s: still occupied
    EXPECT_FALSE(held[0]->expireIfNeeded(t0 + 180 * second - 1));
    auto fresh = registry->beginInbound(t0 + 180 * second);
    ASSERT_NE(fresh, nullptr);
    // That prune removed every expired record, the outbound one too.
    EXPECT_EQ(registry->recordCount(), 1u);
    EXPECT_FALSE(held[0]->expireIfNeeded(t0 + 180 * second));
    EXPECT_FALSE(outbound->expireIfNeeded(t0 + 200 * second));

    auto later = registry->beginOutbound(t0);
    EXPECT_TRUE(later->expireIfNeeded(t0 + 180 * second));
    EXPECT_FALSE(later->expireIfNeeded(t0 + 181 * second));
    later->finish();
    EXPECT_EQ(registry->recordCount(), 1u);
}

TEST(UnpinnedPairingRegistry, AClockThatWentBackNeverExpiresARecord) {
    auto registry = UnpinnedPairingRegistry::make(1, 10);
    auto attempt = registry->beginInbound(t0);
    EXPECT_FALSE(attempt->expireIfNeeded(t0 - 100));
    EXPECT_EQ(registry->beginInbound(t0 - 100), nullptr);
    EXPECT_EQ(registry->beginInbound(0), nullptr);
    EXPECT_TRUE(attempt->expireIfNeeded(t0 + 10));
}

TEST(UnpinnedPairingRegistry, AttemptsKeepTheirRegistryAlive) {
    std::shared_ptr<UnpinnedPairingAttempt> attempt;
    std::weak_ptr<UnpinnedPairingRegistry> weak;
    {
        auto registry = UnpinnedPairingRegistry::make(2, second);
        weak = registry;
        attempt = registry->beginInbound(0);
    }
    EXPECT_FALSE(weak.expired());
    EXPECT_TRUE(attempt->expireIfNeeded(second));
    attempt.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(UnpinnedPairingRegistryDeathTest, RefusesLimitsThatCouldNeverAdmitAnyone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(UnpinnedPairingRegistry::make(0, second), "positive");
    EXPECT_DEATH(UnpinnedPairingRegistry::make(-1, second), "positive");
    EXPECT_DEATH(UnpinnedPairingRegistry::make(4, 0), "positive");
}

}  // namespace
}  // namespace ferrovel
