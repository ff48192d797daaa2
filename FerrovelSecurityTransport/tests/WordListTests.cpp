#include <gtest/gtest.h>

#include <map>
#include <set>

#include "FerrovelSecurityTransport/Pairing/WordList.h"

namespace ferrovel {
namespace {

TEST(WordList, FollowsEveryRuleBothMacsRelyOn) {
    const auto& words = pairingWordList();
    std::map<size_t, int> lengths;
    std::set<std::string_view> prefixes;
    for (size_t i = 0; i < words.size(); ++i) {
        SCOPED_TRACE(std::string(words[i]));
        ++lengths[words[i].size()];
        for (char c : words[i])
            EXPECT_TRUE(c >= 'a' && c <= 'z');
        if (i > 0) {
            EXPECT_LT(words[i - 1], words[i]);
        }
        EXPECT_TRUE(prefixes.insert(words[i].substr(0, 3)).second) << "prefix shared";
    }
    EXPECT_EQ(lengths, (std::map<size_t, int>{{4, 6}, {5, 67}, {6, 125}, {7, 52}, {8, 6}}));
}

TEST(WordList, IndexFindsEveryWordAndNothingElse) {
    const auto& words = pairingWordList();
    for (size_t i = 0; i < words.size(); ++i)
        EXPECT_EQ(pairingWordIndex(words[i]), static_cast<uint8_t>(i));
    EXPECT_EQ(pairingWordIndex(""), std::nullopt);
    EXPECT_EQ(pairingWordIndex("zzzzzzzz"), std::nullopt);
    EXPECT_EQ(pairingWordIndex(std::string(words[5]) + "s"), std::nullopt);
    std::string upper(words[7]);
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    EXPECT_EQ(pairingWordIndex(upper), std::nullopt);
}

}  // namespace
}  // namespace ferrovel
