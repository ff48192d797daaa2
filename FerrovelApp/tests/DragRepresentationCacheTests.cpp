/*
 * Checks the limits of the representation cache: 8 MiB for one value and 32 MiB for all values of
 * one drag session. Each test stores through `storing`, which turns a thrown cache error into a
 * value, and then reads the cache back to see that a refused store changed nothing. Replacing a
 * value is charged by the difference in size, and sessions are counted apart.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "FerrovelApp/CrossedDrop/DragRepresentationCache.h"

using namespace ferrovel;

namespace {

constexpr int64_t MiB = 1'048'576;
// The two sessions differ in their second half alone, so a cache that compared just the first half
// would mix them up.
const DragSessionID cacheSession{1, 2};
const DragSessionID otherSession{1, 3};

DragRepresentationKey cacheKey(uint32_t item, uint32_t representation = 0,
                               DragSessionID inSession = cacheSession) {
    return {inSession, item, DragRepresentationID{representation}};
}

// The count must not be negative, since it is cast to an unsigned size.
HeldBytes cacheBytes(int64_t count) {
    return HeldBytes::own(Bytes(static_cast<size_t>(count), 0x5A));
}

// The error a store throws, or none when it stored.
std::optional<DragRepresentationCacheError> storing(DragRepresentationCache& cache, HeldBytes value,
                                                    const DragRepresentationKey& at) {
    // Catches the cache's own error type and nothing else, so any other exception still fails the
    // test.
    try {
        cache.store(std::move(value), at);
        return std::nullopt;
    } catch (const DragRepresentationCacheError& error) {
        return error;
    }
}

}  // namespace

TEST(DragRepresentationKey, EqualAndHashedByAllFourWords) {
    const DragRepresentationKey base{{1, 2}, 3, DragRepresentationID{4}};
    // Each of the first four differs from the base in one word. The last two hold the same words
    // in other places, which a hash that merely adds or XORs the words could not tell apart.
    const DragRepresentationKey others[] = {
        {{9, 2}, 3, DragRepresentationID{4}}, {{1, 9}, 3, DragRepresentationID{4}},
        {{1, 2}, 9, DragRepresentationID{4}}, {{1, 2}, 3, DragRepresentationID{9}},
        {{2, 1}, 3, DragRepresentationID{4}},  // halves swapped
        {{1, 2}, 4, DragRepresentationID{3}},  // item and representation swapped
    };
    // Hashes of unequal keys may collide in general. The inequality is asked for these six fixed
    // keys, not promised for every pair.
    const std::hash<DragRepresentationKey> hash;
    EXPECT_EQ(base, (DragRepresentationKey{{1, 2}, 3, DragRepresentationID{4}}));
    EXPECT_EQ(hash(base), hash(DragRepresentationKey{{1, 2}, 3, DragRepresentationID{4}}));
    for (const auto& other : others) {
        EXPECT_NE(base, other);
        EXPECT_NE(hash(base), hash(other));
    }
}

TEST(DragRepresentationCache, OneValueIsAtMostEightMebibytes) {
    DragRepresentationCache cache;
    EXPECT_FALSE(cache.value(cacheKey(1)));

    // 8 × 1,048,576 = 8,388,608 bytes is exactly the limit and is stored; one byte more is refused
    // below.
    EXPECT_FALSE(storing(cache, cacheBytes(8'388'608), cacheKey(1)));
    EXPECT_EQ(cache.value(cacheKey(1))->size(), 8'388'608u);

    const auto refused = storing(cache, cacheBytes(8'388'609), cacheKey(2));
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, DragRepresentationCacheError::representationTooLarge(8'388'609, 8'388'608));
    EXPECT_STREQ(refused->what(), "representationTooLarge(8388609, 8388608)");
    EXPECT_FALSE(cache.value(cacheKey(2)));
    // Refused before the session total is looked at: a full session still gives the same error.
    const auto alsoRefused = storing(cache, cacheBytes(8'388'609), cacheKey(1));
    ASSERT_TRUE(alsoRefused);
    EXPECT_EQ(alsoRefused->kind(), DragRepresentationCacheError::Kind::representationTooLarge);
    // The refused replacement left the earlier value under key 1 in place.
    EXPECT_EQ(cache.value(cacheKey(1))->size(), 8'388'608u);
}

TEST(DragRepresentationCache, FourFullValuesFillASession) {
    DragRepresentationCache cache;
    const HeldBytes full = cacheBytes(8 * MiB);  // shared by all four keys: nothing is copied
    // 4 × 8 MiB = 32 MiB, so the fourth store lands exactly on the session limit and still
    // succeeds.
    for (uint32_t item = 1; item <= 4; ++item)
        ASSERT_FALSE(storing(cache, full, cacheKey(item))) << item;

    // One byte brings the total to 33,554,433 against a limit of 33,554,432. The error reports the
    // total that the store would have reached, not the size of the value.
    const auto refused = storing(cache, cacheBytes(1), cacheKey(5));
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused,
              DragRepresentationCacheError::sessionValuesTooLarge(cacheSession, 32 * MiB + 1, 32 * MiB));
    EXPECT_FALSE(cache.value(cacheKey(5)));
    // An empty value counts 0 bytes, so it still fits the full session.
    EXPECT_FALSE(storing(cache, cacheBytes(0), cacheKey(6)));
    EXPECT_EQ(cache.value(cacheKey(6))->size(), 0u);
    // Another session is counted apart.
    EXPECT_FALSE(storing(cache, full, cacheKey(1, 0, otherSession)));
    // The same data pointer shows that the cache holds the caller's buffer and made no copy.
    EXPECT_EQ(cache.value(cacheKey(1))->view.data(), full.view.data());
}

TEST(DragRepresentationCache, AReplacementCountsOnlyTheDifference) {
    struct Case {
        const char* what;
        // Must be a whole number of MiB, because the loop below fills it with chunks of 1 MiB.
        int64_t othersHeld;  // the session's bytes beside the replaced value
        int64_t oldSize, newSize;
        // The total named in the error, or none when the store must succeed. The second case gives
        // 26 + 7 = 33 MiB.
        std::optional<int64_t> refusedTotal;
    };
    const Case cases[] = {
        // 25 + 5 = 30 MiB held; 30 - 5 + 7 = 32 MiB is exactly the limit, so it is stored.
        {"five by seven with 30 MiB held", 25 * MiB, 5 * MiB, 7 * MiB, std::nullopt},
        {"five by seven with 31 MiB held", 26 * MiB, 5 * MiB, 7 * MiB, 33 * MiB},
        {"a smaller value frees room", 24 * MiB, 8 * MiB, 1 * MiB, std::nullopt},
        {"the same size in a full session", 24 * MiB, 8 * MiB, 8 * MiB, std::nullopt},
    };
    const HeldBytes chunk = cacheBytes(MiB);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DragRepresentationCache cache;
        // Item numbers start at 100 to stay clear of items 1 and 2, which the test uses for the
        // replaced value and the final probe.
        for (uint32_t item = 100; item < 100 + c.othersHeld / MiB; ++item)
            ASSERT_FALSE(storing(cache, chunk, cacheKey(item)));
        ASSERT_FALSE(storing(cache, cacheBytes(c.oldSize), cacheKey(1)));

        // The same key again, so the old size is taken off before the new one is added.
        const auto refused = storing(cache, cacheBytes(c.newSize), cacheKey(1));
        if (c.refusedTotal) {
            ASSERT_TRUE(refused);
            EXPECT_EQ(*refused, DragRepresentationCacheError::sessionValuesTooLarge(
                                    cacheSession, *c.refusedTotal, 32 * MiB));
            EXPECT_EQ(cache.value(cacheKey(1))->size(),
                      static_cast<size_t>(c.oldSize));  // the old value stays
        } else {
            ASSERT_FALSE(refused);
            EXPECT_EQ(cache.value(cacheKey(1))->size(), static_cast<size_t>(c.newSize));
        }
        // What the session holds now is what decides the next store: exactly up to the limit fits.
        const int64_t room = 32 * MiB - c.othersHeld - static_cast<int64_t>(cache.value(cacheKey(1))->size());
        // The refused store goes first. It leaves key 2 empty, so the store after it is a new
        // value and not a replacement.
        EXPECT_TRUE(storing(cache, cacheBytes(room + 1), cacheKey(2)));
        EXPECT_FALSE(storing(cache, cacheBytes(room), cacheKey(2)));
    }
}
