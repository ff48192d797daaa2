// The per-Mac wake status of the Wake & Sleep pane, derived from what is known of the Mac.
#include <gtest/gtest.h>

#include "FerrovelApp/WakeCoordinator/PeerWakeStatus.h"

using namespace ferrovel;

namespace {

// The last byte of each address is its index plus 1, so a count of 2 gives two distinct addresses
// ending in 1 and 2. A count of 0 still gives a record, which is not the same as having none, and
// staleness is set independently of the count.
StoredWakeEndpoints storedEndpoints(size_t count, bool stale) {
    StoredWakeEndpoints record;
    for (size_t i = 0; i < count; ++i) {
        const Bytes mac{0x02, 0x11, 0x22, 0x33, 0x44, static_cast<uint8_t>(i + 1)};
        record.endpoints.emplace_back(mac, WakeInterfaceKind::ethernet);
    }
    record.isStale = stale;
    return record;
}

}  // namespace

// The order of the checks decides the result. A connected Mac that answers is online before
// anything else is looked at, and a running attempt reads as waking with or without a connection.
// Offline, a timeout comes next, then a missing record, a stale one, an empty one and last a
// usable one.
TEST(PeerWakeStatus, DerivationTextsTonesAndButtons) {
    using A = WakeAttemptState;
    using K = PeerWakeStatus::Kind;
    const std::optional<StoredWakeEndpoints> none;
    const auto fresh = storedEndpoints(2, false);
    const auto staleList = storedEndpoints(2, true);
    const auto staleEmpty = storedEndpoints(0, true);
    const auto empty = storedEndpoints(0, false);
    struct Case {
        const char* name;
        // Silence matters only while connected: the row for an offline Mac with nothing stored
        // sets unresponsive and still gets the offline status.
        bool connected, unresponsive;
        WakeAttemptState attempt;
        std::optional<StoredWakeEndpoints> stored;
        // The second value, given only with notResponding, says whether a fresh, non-empty list is
        // stored. With true the button is enabled and there is no explanation; with false the
        // button is disabled and the text says why.
        PeerWakeStatus expected;
        const char* text;
        std::optional<std::string> explanation;
        StatusTone tone;
        BrandEntry color;
        // Two separate answers: with no address learned the button is shown but disabled, while
        // for a stale address offline it isn't shown at all.
        bool shown, enabled;
    };
    const char* noAddress = "No usable wake address is available yet.";
    const char* didNot = "It may be shut down rather than asleep. Enable “Wake for network access” in System Settings "
                         "on the other Mac. Ethernet is most reliable.";
    const Case cases[] = {
        {"answering is online whatever the coordinator says", true, false, A::timedOut, none, {K::online}, "Online",
         std::nullopt, StatusTone::online, BrandEntry::greenInk, false, false},
        {"connected, silent, waking", true, true, A::waking, fresh, {K::waking}, "Waking…", std::nullopt,
         StatusTone::waiting, BrandEntry::amberInk, false, false},
        {"connected, silent, a fresh list", true, true, A::idle, fresh, {K::notResponding, true}, "Not responding…",
         std::nullopt, StatusTone::waiting, BrandEntry::amberInk, true, true},
        {"connected, silent, a stale list", true, true, A::timedOut, staleList, {K::notResponding, false},
         "Not responding…", noAddress, StatusTone::waiting, BrandEntry::amberInk, true, false},
        {"connected, silent, an empty list", true, true, A::idle, empty, {K::notResponding, false}, "Not responding…",
         noAddress, StatusTone::waiting, BrandEntry::amberInk, true, false},
        {"connected, silent, nothing stored", true, true, A::idle, none, {K::notResponding, false},
         "Not responding…", noAddress, StatusTone::waiting, BrandEntry::amberInk, true, false},
        {"offline, waking", false, false, A::waking, none, {K::waking}, "Waking…", std::nullopt, StatusTone::waiting,
         BrandEntry::amberInk, false, false},
        {"offline, timed out before the stored record counts", false, false, A::timedOut, staleList,
         {K::didNotWakeInTime}, "Didn’t wake in time", didNot, StatusTone::waiting, BrandEntry::amberInk, true, true},
        {"offline, nothing stored", false, true, A::idle, none, {K::noAddressLearned}, "No wake address learned yet",
         "Connect once locally to learn a wake address.", StatusTone::offline, BrandEntry::ink3, true, false},
        {"offline, stale and empty reads stale", false, false, A::staleAddress, staleEmpty, {K::addressStale},
         "Wake address stale", "Re-learns on next connect.", StatusTone::waiting, BrandEntry::amberInk, false, false},
        {"offline, an empty fresh list", false, false, A::unavailable, empty, {K::noAddressLearned},
         "No wake address learned yet", "Connect once locally to learn a wake address.", StatusTone::offline,
         BrandEntry::ink3, true, false},
        {"offline, a fresh list", false, false, A::online, fresh, {K::possiblyAsleep}, "Offline / possibly asleep",
         std::nullopt, StatusTone::offline, BrandEntry::ink3, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In the last row the coordinator's attempt still says online, but there is no connection,
        // so the fresh list leads to possiblyAsleep.
        const PeerWakeStatus status = PeerWakeStatus::derive(c.connected, c.unresponsive, c.attempt, c.stored);
        EXPECT_EQ(status, c.expected);
        EXPECT_EQ(status.text(), c.text);
        EXPECT_EQ(status.explanation(), c.explanation);
        EXPECT_EQ(status.tone(), c.tone);
        EXPECT_EQ(status.textColor(), c.color);
        EXPECT_EQ(status.showsWakeNow(), c.shown);
        EXPECT_EQ(status.wakeNowEnabled(), c.enabled);
    }
}
