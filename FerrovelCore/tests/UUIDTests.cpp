/*
 * Checks that random UUIDs have the version 4 form and survive a trip through text, and that
 * parsing accepts only the hyphenated 36-character form, in either case.
 */
#include <gtest/gtest.h>

#include <set>

#include "FerrovelCore/Support/UUID.h"

namespace ferrovel {
namespace {

TEST(UUID, RandomIdentifiersAreVersionFourAndRoundTripThroughText) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        UUID id = UUID::random();
        std::string text = id.uuidString();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text[14], '4');
        // Index 19 opens the fourth group, whose top two bits are the variant 10, leaving only 8,
        // 9, A or B.
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
        EXPECT_EQ(UUID::parse(text), id);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(UUID, ParsesEitherCaseAndRefusesAnythingElse) {
    auto id = UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // Apart from the empty text, each entry breaks one rule: no hyphens, 35 or 37 characters, or a
    // wrong character at the right length.
    for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                            "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                            "E621E1F8_C36C-495A-93FC-0C247A3E6E5F", "{621E1F8-C36C-495A-93FC-0C247A3E6E5F"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(UUID::parse(bad), std::nullopt);
    }
}

}  // namespace
}  // namespace ferrovel
