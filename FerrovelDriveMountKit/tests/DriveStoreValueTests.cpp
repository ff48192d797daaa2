/*
 * Pins down the store's value types without any store: which names are valid, which errno each
 * error gives, how identifiers, kinds and lock owners look in JSON, and how open modes combine.
 * Most checks run over tables or lists of inputs, and the trace in each loop names the row that
 * failed. The JSON checks go both ways, so a change to the written form or to what is accepted on
 * reading shows up here.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "FerrovelDriveMountKit/Store/DriveName.h"
#include "FerrovelDriveMountKit/Store/DriveStoreError.h"
#include "FerrovelDriveMountKit/Store/DriveStoreTypes.h"
#include "FerrovelDriveMountKit/tests/DriveStoreTestSupport.h"

namespace ferrovel {
namespace {

TEST(DriveName, ValidatesTheBytesOfOneComponent) {
    struct Case {
        const char* what;
        std::string name;
        bool valid;
    };
    // The limit counts bytes, not letters: 254 letters plus one two-byte letter make 255 letters
    // but 256 bytes, which is refused. The NUL row passes its length of 3, since the string would
    // otherwise end at "a". The last row is an e followed by a combining accent, accepted as it
    // stands.
    const Case cases[] = {
        {"255 bytes", std::string(255, 'a'), true},
        {"256 bytes", std::string(256, 'a'), false},
        {"255 bytes of two-byte letters and one more", std::string(254, 'a') + "\xC3\xA9", false},
        {"empty", "", false},
        {"dot", ".", false},
        {"dot dot", "..", false},
        {"three dots", "...", true},
        {"leading dot", ".profile", true},
        {"space", " ", true},
        {"slash", "a/b", false},
        {"only a slash", "/", false},
        {"NUL", std::string("a\0b", 3), false},
        {"not normalised", "cafe\xCC\x81", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.valid) {
            EXPECT_NO_THROW(DriveName::validate(c.name));
        } else {
            EXPECT_DRIVE_ERROR(DriveName::validate(c.name), invalidName);
        }
    }
}

TEST(DriveStoreError, MapsEveryCaseToTheHostsErrno) {
    using K = DriveStoreError::Kind;
    // Rows must stand in the order the kinds are declared, as the loop compares each kind's number
    // with its index. EINVAL and EAGAIN each appear twice, so an errno cannot be turned back into
    // a single kind.
    const std::pair<K, int> table[] = {
        {K::notFound, ENOENT},
        {K::alreadyExists, EEXIST},
        {K::notDirectory, ENOTDIR},
        {K::isDirectory, EISDIR},
        {K::directoryNotEmpty, ENOTEMPTY},
        {K::readOnly, EROFS},
        {K::invalidName, EINVAL},
        {K::unsupported, ENOTSUP},
        {K::crossDevice, EXDEV},
        {K::lockConflict, EAGAIN},
        {K::offline, ENETDOWN},
        {K::staleHandle, ESTALE},
        {K::staleCursor, EINVAL},
        {K::tooManyHandles, EMFILE},
        {K::noSpace, ENOSPC},
        {K::permissionDenied, EACCES},
        {K::hostBusy, EAGAIN},
    };
    // Together with the index check, this leaves no kind below caseCount missing or listed twice.
    static_assert(std::size(table) == DriveStoreError::caseCount);
    for (size_t i = 0; i < std::size(table); ++i) {
        const DriveStoreError e(table[i].first);
        SCOPED_TRACE(e.what());
        EXPECT_EQ(static_cast<size_t>(table[i].first), i);  // declaration order
        EXPECT_EQ(e.posixCode(), table[i].second);
    }
    // Equality goes by kind, not by errno: these two share EINVAL and still differ.
    EXPECT_EQ(DriveStoreError(K::staleCursor).posixCode(), DriveStoreError(K::invalidName).posixCode());
    EXPECT_NE(DriveStoreError(K::staleCursor), DriveStoreError(K::invalidName));
    EXPECT_EQ(std::hash<DriveStoreError>{}(DriveStoreError(K::hostBusy)),
              std::hash<DriveStoreError>{}(DriveStoreError(K::hostBusy)));
    EXPECT_STREQ(DriveStoreError(K::directoryNotEmpty).what(), "directoryNotEmpty");
}

TEST(DriveStoreValueJSON, IdentifiersAndKindsAreBareNumbersAndOwnersAKeyedUUID) {
    EXPECT_EQ(nlohmann::json(DriveNodeID{10'006}).dump(), "10006");
    // The largest 64-bit value must keep every digit, which a detour through a double would lose.
    EXPECT_EQ(nlohmann::json(DriveHandleID{UINT64_MAX}).dump(), "18446744073709551615");
    EXPECT_EQ(nlohmann::json(DriveDirectoryCursor{7}).dump(), "7");
    EXPECT_EQ(nlohmann::json(DriveNodeKind::directory).dump(), "1");
    const auto owner = DriveLockOwner{*UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")};
    EXPECT_EQ(nlohmann::json(owner).dump(), R"({"rawValue":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})");

    EXPECT_EQ(nlohmann::json::parse("18446744073709551615").get<DriveNodeID>(), DriveNodeID{UINT64_MAX});
    EXPECT_EQ(nlohmann::json::parse("0").get<DriveNodeKind>(), DriveNodeKind::file);
    // Lowercase hex is read as the same owner, though writing gives uppercase.
    EXPECT_EQ(
        nlohmann::json::parse(R"({"rawValue":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"})").get<DriveLockOwner>(),
        owner);
    // The library's plain number conversion would turn -1 into a huge unsigned value and 1.5 into
    // 1, so these must be refused explicitly.
    for (const char* bad : {"-1", "\"1\"", "1.5"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(nlohmann::json::parse(bad).get<DriveHandleID>(), nlohmann::json::exception);
    }
    // 2 is the first number past directory; 256 would pass as 0, a file, if it were cut to eight
    // bits before the check.
    for (const char* bad : {"2", "256", "-1"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(nlohmann::json::parse(bad).get<DriveNodeKind>(), nlohmann::json::exception);
    }
    // A missing key, a malformed UUID, a wrong type and a bare string must all surface as the JSON
    // library's exception, so one catch covers them.
    for (const char* bad :
         {"{}", R"({"rawValue":"nope"})", R"({"rawValue":5})", R"("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(nlohmann::json::parse(bad).get<DriveLockOwner>(), nlohmann::json::exception);
    }
}

TEST(DriveOpenMode, IsABitSetOfReadAndWrite) {
    EXPECT_EQ(DriveOpenMode::readWrite().rawValue, 3);
    EXPECT_EQ((DriveOpenMode::read() | DriveOpenMode::write()), DriveOpenMode::readWrite());
    EXPECT_TRUE(DriveOpenMode::readWrite().contains(DriveOpenMode::write()));
    EXPECT_FALSE(DriveOpenMode::read().contains(DriveOpenMode::write()));
    // An unknown raw number gives an empty result here, whereas the JSON reader throws for the
    // same 2.
    EXPECT_FALSE(DriveNodeKindFromRaw(2));
    EXPECT_EQ(DriveNodeKindFromRaw(1), DriveNodeKind::directory);
}

}  // namespace
}  // namespace ferrovel
