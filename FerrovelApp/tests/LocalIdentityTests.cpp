#include <gtest/gtest.h>

#include <fstream>
#include <vector>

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

// Two users of one host: each copy runs with its user's own keychain and defaults, beside one platform
// UUID. Neither may take the other's machine ID, each keeps its own from launch to launch, and a user
// whose identity key exists from before keeps the ID its peers pinned it under.
TEST(LocalIdentity, EachUserOfAHostIsAMacOfItsOwnAndAnExistingIdentityKeepsItsID) {
    const std::string hostDerived = "m-66767c24cbd9b30591aeeed4";
    const std::vector<std::string> labels{"identity", "legacy identity"};
    struct User {
        platform::InMemoryKeychain keychain;
        RecordingDefaultsStore defaults;
        std::string launch(const std::optional<std::string>& override = std::nullopt) {
            std::string problem;
            std::string id = LocalIdentity::resolveUserMachineID(keychain, defaults,
                                                                 "4c4c4544003a10578030b2c04f564d32", override,
                                                                 {"identity", "legacy identity"}, problem);
            EXPECT_EQ(problem, "");
            return id;
        }
        std::optional<std::string> stored() const {
            auto item = keychain.item(LocalIdentity::storedMachineIDService, LocalIdentity::storedMachineIDAccount);
            return item ? std::optional(std::string(item->data.begin(), item->data.end())) : std::nullopt;
        }
    };

    User first, second;
    const std::string firstID = first.launch();
    const std::string secondID = second.launch();
    EXPECT_NE(firstID, secondID);
    EXPECT_NE(firstID, hostDerived);
    EXPECT_TRUE(UUID::parse(firstID));
    EXPECT_EQ(first.launch(), firstID);
    EXPECT_EQ(second.launch(), secondID);
    EXPECT_EQ(first.stored(), firstID);

    // An identity key from before (under the current or the former label): the ID it went by.
    for (const std::string& label : labels) {
        SCOPED_TRACE(label);
        User existing;
        ASSERT_EQ(existing.keychain.addKey(label, platform::P256PrivateKey::generate(),
                                           platform::accessibleAfterFirstUnlockThisDeviceOnly)
                      .status,
                  platform::keychainStatus::success);
        EXPECT_EQ(existing.launch(), hostDerived);
        EXPECT_EQ(existing.stored(), hostDerived);
    }
    // Without a platform UUID the ID stored in the defaults is the one it went by.
    {
        User existing;
        existing.defaults.set(LocalIdentity::machineIDKey, platform::DefaultsValue("STORED"));
        existing.keychain.addKey("identity", platform::P256PrivateKey::generate(),
                                 platform::accessibleAfterFirstUnlockThisDeviceOnly);
        std::string problem;
        EXPECT_EQ(LocalIdentity::resolveUserMachineID(existing.keychain, existing.defaults, std::nullopt,
                                                      std::nullopt, labels, problem),
                  "STORED");
        EXPECT_EQ(existing.stored(), "STORED");
    }
    // An override is the ID as it stands and changes nothing stored.
    EXPECT_EQ(first.launch("m-desk-b"), "m-desk-b");
    EXPECT_EQ(first.stored(), firstID);
    User overridden;
    EXPECT_EQ(overridden.launch("m-desk-c"), "m-desk-c");
    EXPECT_EQ(overridden.stored(), std::nullopt);
}

// A keychain that cannot be read is said so, and nothing is written over what it may hold; one that
// cannot be written is said so too.
TEST(LocalIdentity, AKeychainThatFailsIsSaidAndNotWrittenOver) {
    struct Row {
        const char* what;
        platform::KeychainOperation failing;
        const char* said;
        int adds;
    };
    const Row rows[] = {
        {"unreadable", platform::KeychainOperation::readGenericPasswordData, "could not be read", 0},
        {"unwritable", platform::KeychainOperation::addGenericPassword, "could not be stored", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        platform::InMemoryKeychain keychain;
        RecordingDefaultsStore defaults;
        keychain.failOperation(row.failing, platform::keychainStatus::ioError);
        std::string problem;
        const std::string id = LocalIdentity::resolveUserMachineID(keychain, defaults, "4c4c4544003a10578030b2c04f564d32",
                                                                   std::nullopt, {"identity"}, problem);
        EXPECT_FALSE(id.empty());
        EXPECT_NE(problem.find(row.said), std::string::npos) << problem;
        EXPECT_EQ(keychain.callCount(platform::KeychainOperation::addGenericPassword), row.adds);
    }
}
