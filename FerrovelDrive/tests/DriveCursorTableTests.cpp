/*
 * Pins down how DriveCursorTable numbers what it holds: the count starts at 1, goes on after a
 * removal and wraps from the largest value to 1. When the table is full, the least recently used
 * cursor makes room. insert takes the next number, while numberFor first looks for the same
 * position among those still stored.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "FerrovelDrive/Support/DriveCursorTable.h"

namespace ferrovel {
namespace {

TEST(DriveCursorTable, HandsOutSuccessiveNumbersAndNeverReusesARemovedOne) {
    DriveCursorTable<std::string> table(1024);
    EXPECT_EQ(table.insert("a"), 1u);
    EXPECT_EQ(table.insert("b"), 2u);
    EXPECT_EQ(table.insert("c"), 3u);
    table.remove(2);
    // Neither an absent cursor nor an unknown one changes anything: the count below is still 2.
    table.remove(std::nullopt);
    table.remove(99);
    EXPECT_EQ(table.count(), 2u);
    EXPECT_EQ(table.lookup(2), nullptr);
    ASSERT_NE(table.lookup(3), nullptr);
    EXPECT_EQ(*table.lookup(3), "c");
    EXPECT_EQ(table.insert("d"), 4u);
}

TEST(DriveCursorTable, EvictsTheLeastRecentlyUsedAndSparesATouchedCursor) {
    DriveCursorTable<int> table(1024);
    for (int i = 1; i <= 1024; ++i)
        table.insert(i);
    ASSERT_NE(table.lookup(1), nullptr);
    table.touch(1);  // read back by a page request
    EXPECT_EQ(table.insert(1025), 1025u);
    EXPECT_EQ(table.count(), 1024u);
    EXPECT_NE(table.lookup(1), nullptr);
    EXPECT_EQ(table.lookup(2), nullptr);
    EXPECT_NE(table.lookup(3), nullptr);
}

TEST(DriveCursorTable, GivesAPositionStoredAgainItsNumberAndKeepsItFresh) {
    DriveCursorTable<int> table(3);
    EXPECT_EQ(table.numberFor(10), 1u);
    EXPECT_EQ(table.numberFor(20), 2u);
    EXPECT_EQ(table.numberFor(10), 1u) << "the same position, the same number";
    EXPECT_EQ(table.count(), 2u);
    EXPECT_EQ(table.numberFor(30), 3u);
    // Asking for 10 again makes the order of use 20, 30, 10 from oldest to newest, so 40 pushes
    // out number 2.
    EXPECT_EQ(table.numberFor(10), 1u);
    EXPECT_EQ(table.numberFor(40), 4u);  // 20 is now the least recently used
    EXPECT_EQ(table.lookup(2), nullptr);
    ASSERT_NE(table.lookup(1), nullptr);
    EXPECT_EQ(*table.lookup(1), 10);
    table.remove(1);
    EXPECT_EQ(table.numberFor(10), 5u) << "a removed position is stored afresh";
}

TEST(DriveCursorTable, WrapsPastTheLargestNumberSkippingZero) {
    constexpr uint64_t largest = std::numeric_limits<uint64_t>::max();
    // The second argument is the first number to give out; the next one is 1, as 0 is passed over.
    DriveCursorTable<int> table(1024, largest);
    EXPECT_EQ(table.insert(1), largest);
    EXPECT_EQ(table.insert(2), 1u);
    EXPECT_EQ(table.insert(3), 2u);
    EXPECT_EQ(*table.lookup(largest), 1);
}

TEST(DriveCursorTable, KeepsNothingUnderLimitZeroAndGoesOnCountingAfterRemoveAll) {
    DriveCursorTable<int> none(0);
    // insert still returns a number under limit 0, but a lookup with it finds nothing.
    const uint64_t cursor = none.insert(7);
    EXPECT_EQ(none.lookup(cursor), nullptr);
    EXPECT_EQ(none.count(), 0u);

    DriveCursorTable<int> table(4);
    table.insert(1);
    table.insert(2);
    table.removeAll();
    EXPECT_EQ(table.count(), 0u);
    EXPECT_EQ(table.limit(), 4);
    EXPECT_EQ(table.insert(3), 3u);
}

}  // namespace
}  // namespace ferrovel
