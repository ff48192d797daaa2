#include <gtest/gtest.h>

#include "FerrovelSecurityTransport/TXTRecord/DiscoveryTXT.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {
namespace {

TEST(DiscoveryTXTRecord, HashIsTheFirstEightDigestBytesInLowercaseHex) {
    const std::string id = "Mac-1.local_A";
    auto digest =
        platform::SHA256::hash(platform::CryptoView(reinterpret_cast<const uint8_t*>(id.data()), id.size()));
    std::string expected;
    const char* hexDigits = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        expected += hexDigits[digest[i] >> 4];
        expected += hexDigits[digest[i] & 15];
    }
    EXPECT_EQ(DiscoveryTXT::serviceInstanceName(id), expected);
    // sha256("abc") starts ba7816bf8f01cfea.
    EXPECT_EQ(DiscoveryTXT::serviceInstanceName("abc"), "ba7816bf8f01cfea");
    EXPECT_NE(DiscoveryTXT::serviceInstanceName("mac-a"), DiscoveryTXT::serviceInstanceName("Mac-A"));
}

TEST(DiscoveryTXTRecord, MakeSetsKeysOnlyWhenTheyHaveSomethingToSay) {
    struct Case {
        const char* what;
        std::string name;
        std::string host;
        uint16_t port;
        DiscoveryTXT::Record extra;
    };
    const Case cases[] = {
        {"all set, trimmed",
         "  Studio\n",
         "\t10.0.0.5 ",
         4242,
         {{"n", "Studio"}, {"a", "10.0.0.5"}, {"p", "4242"}}},
        {"blank name", " \r\n\t ", "", 0, {}},
        {"unicode spaces around the name", "\u00a0Ada\u2028", "", 0, {{"n", "Ada"}}},
        {"host with port 0", "N", "host", 0, {{"n", "N"}}},
        {"empty host with a port", "N", "  ", 80, {{"n", "N"}}},
        {"long name kept whole", std::string(300, 'x'), "", 0, {{"n", std::string(300, 'x')}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto record = DiscoveryTXT::make("id-1", c.name, 3, c.host, c.port);
        DiscoveryTXT::Record expected{{"h", DiscoveryTXT::serviceInstanceName("id-1")}, {"v", "3"}};
        expected.insert(c.extra.begin(), c.extra.end());
        EXPECT_EQ(record, expected);
    }
}

TEST(DiscoveryTXTRecord, ReadersTrimAndRefuseEmptyValues) {
    DiscoveryTXT::Record record{{"h", " not hex "}, {"n", "  Ada  "}, {"a", "\n"}};
    EXPECT_EQ(DiscoveryTXT::machineIDHash(record), " not hex ");
    EXPECT_EQ(DiscoveryTXT::broadcastName(record), "Ada");
    EXPECT_EQ(DiscoveryTXT::infraHost(record), std::nullopt);
    EXPECT_EQ(DiscoveryTXT::machineIDHash({}), std::nullopt);
    EXPECT_EQ(DiscoveryTXT::broadcastName({}), std::nullopt);
    // Only white space is trimmed; an invalid byte at an end stays.
    EXPECT_EQ(DiscoveryTXT::trimmed(" \xff "), "\xff");
    EXPECT_EQ(DiscoveryTXT::trimmed("\u3000x\u3000y\u3000"), "x\u3000y");
}

TEST(DiscoveryTXTRecord, NumbersArePlainDecimalWithoutLeadingZeros) {
    struct Case {
        const char* text;
        std::optional<uint16_t> expected;
    };
    const Case cases[] = {{"80", 80},
                          {"65535", 65535},
                          {"1", 1},
                          {"0", std::nullopt},
                          {"080", std::nullopt},
                          {"+80", std::nullopt},
                          {"65536", std::nullopt},
                          {"8o", std::nullopt},
                          {" 80", std::nullopt},
                          {"80 ", std::nullopt},
                          {"", std::nullopt},
                          {"99999999999999999999", std::nullopt},
                          {"-1", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DiscoveryTXT::infraPort({{"p", c.text}}), c.expected);
        EXPECT_EQ(DiscoveryTXT::protocolVersion({{"v", c.text}}), c.expected);
    }
    EXPECT_EQ(DiscoveryTXT::infraPort({}), std::nullopt);
    auto record = DiscoveryTXT::make("id", "n", 3, "h", 65535);
    EXPECT_EQ(DiscoveryTXT::protocolVersion(record), 3);
    EXPECT_EQ(DiscoveryTXT::infraPort(record), 65535);
}

}  // namespace
}  // namespace ferrovel
