#include <gtest/gtest.h>

#include <string>

#include "FerrovelNet/Reachability/RecoveryDialStagger.h"

using namespace ferrovel;

namespace {

// Expected delays from an independent 64-bit FNV-1a over the pair text, typed by:
//   python3 -c "def d(s,p):
//     t=s+'|'+p if s<p else p+'|'+s; h=14695981039346656037
//     for b in t.encode(): h=((h^b)*1099511628211)%2**64
//     return ((h%8)^(0 if s<p else 4))*0.5"
TEST(RecoveryDialStagger, BothSidesOfAPairLandTwoSecondsApart) {
    struct Case {
        std::string lower, higher;
        double lowerDelay, higherDelay;
    };
    const Case cases[] = {
        {"A", "B", 3.0, 1.0},
        {"mac-a", "mac-b", 3.0, 1.0},
        {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "F0E1D2C3-B4A5-9687-7869-5A4B3C2D1E0F", 3.5, 1.5},
        {"", "x", 0.5, 2.5},
        {"Zo\xC3\xAB", "zoe", 1.0, 3.0},  // byte order: "Z" sorts before "z"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lower + " | " + c.higher);
        const double lower = recoveryDialStagger(c.lower, c.higher);
        const double higher = recoveryDialStagger(c.higher, c.lower);
        EXPECT_EQ(lower, c.lowerDelay);
        EXPECT_EQ(higher, c.higherDelay);
        EXPECT_EQ(std::abs(lower - higher), 2.0);
    }
}

TEST(RecoveryDialStagger, EqualIDsTakeTheHigherSidesSlot) {
    // "same|same" hashes to slot 3; not sorting strictly first flips it to 7.
    EXPECT_EQ(recoveryDialStagger("same", "same"), 3.5);
    EXPECT_EQ(recoveryDialStagger("", ""), 3.5);  // "|" alone still gives one of the eight delays
}

}  // namespace
