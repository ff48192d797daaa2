#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/Security/Keychain.h"

namespace ferrovel::platform {
namespace {

namespace fs = std::filesystem;
namespace ks = keychainStatus;

struct TempFolder {
    fs::path path;
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "ferrovel-keychain-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

KeyBytes bytes(const std::string& s) { return KeyBytes(s.begin(), s.end()); }

GenericPasswordItem item(const std::string& service, const std::string& account, const std::string& data) {
    return {service, account, "", std::nullopt, bytes(data), accessibleAfterFirstUnlockThisDeviceOnly};
}

// The same contract, checked on both keychains.
class KeychainContract : public ::testing::TestWithParam<bool> {
protected:
    TempFolder folder;
    std::shared_ptr<Keychain> keychain = GetParam()
                                             ? std::shared_ptr<Keychain>(std::make_shared<FileKeychain>(folder.path / "keychain"))
                                             : std::shared_ptr<Keychain>(std::make_shared<InMemoryKeychain>());
};

TEST_P(KeychainContract, GenericPasswordsAddUpdateListReadDelete) {
    EXPECT_EQ(keychain->listGenericPasswords("svc").status, ks::success);
    EXPECT_TRUE(keychain->listGenericPasswords("svc").value.empty());
    EXPECT_EQ(keychain->updateGenericPassword("svc", "a", {bytes("x"), std::nullopt, std::nullopt}), ks::itemNotFound);
    EXPECT_EQ(keychain->readGenericPasswordData("svc", "a").status, ks::itemNotFound);
    EXPECT_EQ(keychain->deleteGenericPassword("svc", "a"), ks::itemNotFound);

    EXPECT_EQ(keychain->addGenericPassword(item("svc", "b", "two")), ks::success);
    EXPECT_EQ(keychain->addGenericPassword(item("svc", "a", "one")), ks::success);
    EXPECT_EQ(keychain->addGenericPassword(item("svc", "a", "again")), ks::duplicateItem);
    EXPECT_EQ(keychain->addGenericPassword(item("other", "a", "elsewhere")), ks::success);

    EXPECT_EQ(keychain->updateGenericPassword("svc", "a", {std::nullopt, std::nullopt, bytes("sig")}), ks::success);
    EXPECT_EQ(keychain->readGenericPasswordData("svc", "a").value, bytes("one"));
    EXPECT_EQ(keychain->updateGenericPassword("svc", "a", {bytes("uno"), std::nullopt, std::nullopt}), ks::success);
    auto listed = keychain->listGenericPasswords("svc");
    ASSERT_EQ(listed.value.size(), 2u);
    EXPECT_EQ(listed.value[0], (GenericPasswordAttributes{"a", "", bytes("sig")}));
    EXPECT_EQ(listed.value[1], (GenericPasswordAttributes{"b", "", std::nullopt}));
    EXPECT_EQ(keychain->readGenericPasswordData("svc", "a").value, bytes("uno"));

    EXPECT_EQ(keychain->deleteGenericPassword("svc", "a"), ks::success);
    EXPECT_EQ(keychain->listGenericPasswords("svc").value.size(), 1u);
    EXPECT_EQ(keychain->readGenericPasswordData("other", "a").value, bytes("elsewhere"));
}

TEST_P(KeychainContract, KeysAreFoundRelabelledAndExported) {
    auto first = P256PrivateKey::generate(), second = P256PrivateKey::generate();
    auto a = keychain->addKey("old", first, accessibleAfterFirstUnlockThisDeviceOnly);
    auto b = keychain->addKey("old", second, accessibleAfterFirstUnlockThisDeviceOnly);
    ASSERT_EQ(a.status, ks::success);
    ASSERT_EQ(b.status, ks::success);
    EXPECT_NE(a.value, b.value);
    auto found = keychain->findKeys("old");
    ASSERT_EQ(found.value.size(), 2u);
    EXPECT_EQ(found.value[0].itemID, a.value) << "creation order";
    EXPECT_EQ(found.value[0].key.publicKey().rawPoint(), first.publicKey().rawPoint());
    EXPECT_TRUE(keychain->findKeys("new").value.empty());

    EXPECT_EQ(keychain->relabelKeys("old", "new"), ks::success);
    EXPECT_EQ(keychain->relabelKeys("old", "new"), ks::itemNotFound);
    EXPECT_EQ(keychain->findKeys("new").value.size(), 2u);
    EXPECT_EQ(keychain->exportKey(a.value).value, first.externalRepresentation());
    EXPECT_NE(keychain->exportKey("0123456789abcdef0123456789abcdef").status, ks::success);
}

INSTANTIATE_TEST_SUITE_P(FileAndMemory, KeychainContract, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "File" : "InMemory"; });

TEST(FileKeychain, ItemsArePrivateFilesNamedByDigestAndSurviveANewObject) {
    TempFolder folder;
    auto path = folder.path / "ferrovel" / "keychain";
    {
        FileKeychain keychain(path);
        ASSERT_EQ(keychain.addGenericPassword(item("svc", "../../etc/passwd", "secret")), ks::success);
        ASSERT_EQ(keychain.addKey("label", P256PrivateKey::generate(), "").status, ks::success);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    int files = 0;
    for (auto& entry : fs::directory_iterator(path)) {
        ++files;
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
        auto name = entry.path().filename().string();
        EXPECT_EQ(name.find("passwd"), std::string::npos);
        EXPECT_EQ(name.find("svc"), std::string::npos);
    }
    EXPECT_EQ(files, 2) << "no temporary files left behind";
    FileKeychain reopened(path);
    EXPECT_EQ(reopened.readGenericPasswordData("svc", "../../etc/passwd").value, bytes("secret"));
    EXPECT_EQ(reopened.findKeys("label").value.size(), 1u);
}

TEST(FileKeychainDecoder, SkipsFilesThatAreNotItems) {
    TempFolder folder;
    FileKeychain keychain(folder.path);
    ASSERT_EQ(keychain.addGenericPassword(item("svc", "a", "one")), ks::success);
    std::ofstream(folder.path / "gp-junk.item") << "{not json";
    std::ofstream(folder.path / "gp-other.item") << R"({"kind":"generic-password","service":"737663","account":"ff"})";
    std::ofstream(folder.path / "key-zz.item") << R"({"kind":"key"})";
    std::ofstream(folder.path / "notes.txt") << "hello";
    // An item copied under another item's name does not count for either.
    fs::path original;
    for (auto& entry : fs::directory_iterator(folder.path))
        if (entry.path().filename().string().rfind("gp-", 0) == 0 && entry.path().filename().string().size() > 40)
            original = entry.path();
    ASSERT_FALSE(original.empty());
    fs::copy_file(original, folder.path / "gp-0000000000000000000000000000000000000000000000000000000000000000.item");
    auto listed = keychain.listGenericPasswords("svc");
    EXPECT_EQ(listed.status, ks::success);
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0].account, "a");
    EXPECT_TRUE(keychain.findKeys("").value.empty());
}

TEST(FileKeychain, DefaultFolderFollowsXDGDataHome) {
    const char* old = std::getenv("XDG_DATA_HOME");
    std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", "/tmp/xdg-test", 1);
    EXPECT_EQ(FileKeychain::defaultFolder(), fs::path("/tmp/xdg-test/ferrovel/keychain"));
    if (old)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

TEST(InMemoryKeychain, InjectedFailuresChangeNothingAndRunOut) {
    InMemoryKeychain keychain;
    keychain.failOperation(KeychainOperation::addGenericPassword, -25308, 1, "svc", "a");
    EXPECT_EQ(keychain.addGenericPassword(item("svc", "b", "x")), ks::success) << "other accounts are unaffected";
    EXPECT_EQ(keychain.addGenericPassword(item("svc", "a", "x")), -25308);
    EXPECT_FALSE(keychain.item("svc", "a"));
    EXPECT_EQ(keychain.addGenericPassword(item("svc", "a", "x")), ks::success);
    keychain.failOperation(KeychainOperation::deleteGenericPassword, -61);
    EXPECT_EQ(keychain.deleteGenericPassword("svc", "a"), -61);
    EXPECT_EQ(keychain.deleteGenericPassword("svc", "a"), -61);
    keychain.clearFailures();
    EXPECT_EQ(keychain.deleteGenericPassword("svc", "a"), ks::success);
    EXPECT_EQ(keychain.callCount(KeychainOperation::deleteGenericPassword), 3);
}

}  // namespace
}  // namespace ferrovel::platform
