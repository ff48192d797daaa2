/*
 * Runs two name validators over one table that holds the expected verdict of each. Both refuse
 * empty and dot names, slashes, zero bytes and more than 255 bytes; only validate also refuses
 * decomposed text and bytes that are not UTF-8.
 */
#include <gtest/gtest.h>

#include <string>

#include "FerrovelDrive/Serving/DriveName.h"
#include "FerrovelDriveMountKit/Store/DriveStoreError.h"

namespace ferrovel {
namespace {

// True when the check passes, false when it throws invalidName; any other outcome fails the test.
template <typename Check>
bool passes(Check check, const std::string& name) {
    try {
        check(name);
        return true;
    } catch (const DriveStoreError& e) {
        // A different kind still returns false, which a refusing row would accept, so this check
        // is what reports it.
        EXPECT_EQ(e.kind(), DriveStoreError::Kind::invalidName) << e.what();
        return false;
    }
}

TEST(DriveName, GivesBothVerdictsOnEveryRule) {
    struct Case {
        const char* what;
        std::string name;
        bool structure;
        bool full;
    };
    // 128 characters but 256 bytes, which shows that the limit counts bytes.
    std::string twoByteCharacters;
    for (int i = 0; i < 128; ++i)
        twoByteCharacters += "\xC3\xA9";
    // The zero-byte name passes its length, since a plain literal would end at the zero and become
    // "a".
    const Case cases[] = {
        {"empty", "", false, false},
        {"dot", ".", false, false},
        {"dot dot", "..", false, false},
        {"three dots", "...", true, true},
        {"a slash between two letters", "a/b", false, false},
        {"a zero byte", std::string("a\0b", 3), false, false},
        {"255 one-byte characters", std::string(255, 'n'), true, true},
        {"256 one-byte characters", std::string(256, 'n'), false, false},
        {"128 two-byte characters (256 bytes)", twoByteCharacters, false, false},
        {"a leading dot", ".hidden", true, true},
        {"U+00E9, precomposed", "caf\xC3\xA9", true, true},
        {"U+0065 U+0301, decomposed", "cafe\xCC\x81", true, false},
        {"bytes that are not UTF-8", "caf\xE9", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(passes(drive::DriveName::validateStructure, c.name), c.structure);
        EXPECT_EQ(passes(drive::DriveName::validate, c.name), c.full);
    }
}

}  // namespace
}  // namespace ferrovel
