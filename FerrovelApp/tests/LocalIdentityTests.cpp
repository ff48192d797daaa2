#include <gtest/gtest.h>

#include <fstream>

#include "FerrovelApp/Model/LocalIdentity.h"
#include "FerrovelCore/Support/UUID.h"
#include "platform/IOKit/PlatformUUID.h"
#include "testsupport/RecordingDefaults.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel;
using testsupport::RecordingDefaultsStore;

namespace {

std::filesystem::path writeFile(const testsupport::TemporaryFolder& folder, const std::string& text) {
    const std::filesystem::path path = folder.path() / "machine-id";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
}

}  // namespace

TEST(LocalIdentity, APlatformUUIDGivesTheSameDerivedIDAndLeavesTheStoredKeyAlone) {
    testsupport::TemporaryFolder folder;
    const auto file = writeFile(folder, "4c4c4544003a10578030b2c04f564d32\n");
    RecordingDefaultsStore defaults({{LocalIdentity::machineIDKey, platform::DefaultsValue("STORED")}});
    // python3 -c "import hashlib; print('m-' +
    // hashlib.sha256(b'4c4c4544003a10578030b2c04f564d32').digest()[:12].hex())"
    const std::string expected = "m-66767c24cbd9b30591aeeed4";
    EXPECT_EQ(LocalIdentity::resolveMachineID(defaults, platform::readPlatformUUID(file)), expected);
    EXPECT_EQ(LocalIdentity::resolveMachineID(defaults, platform::readPlatformUUID(file)), expected);
    EXPECT_EQ(defaults.writes(LocalIdentity::machineIDKey), 0u);
    EXPECT_EQ(defaults.stringForKey(LocalIdentity::machineIDKey), "STORED");

    EXPECT_EQ(LocalIdentity::deriveMachineID("given", "4c4c4544003a10578030b2c04f564d32", "STORED"), "given");
    EXPECT_EQ(LocalIdentity::deriveMachineID("", std::nullopt, "STORED"), "STORED");
    EXPECT_FALSE(LocalIdentity::shouldPersistMachineID(std::nullopt, std::nullopt, "STORED"));
    EXPECT_TRUE(LocalIdentity::shouldPersistMachineID("", "", ""));
}

TEST(LocalIdentity, WithoutAPlatformUUIDTheFirstLaunchStoresANewIDTheNextReturns) {
    struct Case {
        const char* what;
        std::optional<std::string> contents;  // none: no file
    };
    const Case cases[] = {
        {"no file", std::nullopt},
        {"empty", ""},
        {"first boot", "uninitialized\n"},
        {"31 digits", "4c4c4544003a10578030b2c04f564d3\n"},
        {"33 digits", "4c4c4544003a10578030b2c04f564d321\n"},
        {"not hex", "4c4c4544003a10578030b2c04f564d3g\n"},
        {"all zeros", "00000000000000000000000000000000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TemporaryFolder folder;
        const auto file = c.contents ? writeFile(folder, *c.contents) : folder.path() / "machine-id";
        EXPECT_EQ(platform::readPlatformUUID(file), std::nullopt);

        RecordingDefaultsStore defaults;
        const std::string first = LocalIdentity::resolveMachineID(defaults, platform::readPlatformUUID(file));
        EXPECT_EQ(first.size(), 36u);
        ASSERT_TRUE(UUID::parse(first));
        EXPECT_EQ(UUID::parse(first)->uuidString(), first);  // the upper-case form
        EXPECT_EQ(defaults.stringForKey(LocalIdentity::machineIDKey), first);
        EXPECT_EQ(LocalIdentity::resolveMachineID(defaults, platform::readPlatformUUID(file)), first);
        EXPECT_EQ(defaults.writes(LocalIdentity::machineIDKey), 1u);
    }
}

// Two copies on one host share the platform UUID: an override keeps them apart, and stores nothing,
// so the copy started without it is the same Mac as before.
TEST(LocalIdentity, AnOverrideWinsOverThePlatformUUIDAndIsNeverStored) {
    RecordingDefaultsStore defaults;
    EXPECT_EQ(LocalIdentity::resolveMachineID(defaults, "4c4c4544003a10578030b2c04f564d32", "m-desk-b"),
              "m-desk-b");
    EXPECT_EQ(LocalIdentity::resolveMachineID(defaults, std::nullopt, "m-desk-b"), "m-desk-b");
    EXPECT_EQ(defaults.writes(LocalIdentity::machineIDKey), 0u);
    // An empty override is none.
    EXPECT_EQ(LocalIdentity::resolveMachineID(defaults, "4c4c4544003a10578030b2c04f564d32", ""),
              "m-66767c24cbd9b30591aeeed4");
}
