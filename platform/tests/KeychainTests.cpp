/*
 * Holds the file-backed and the in-memory keychain to one contract, then tests what is particular
 * to each. The contract suite runs twice, with a flag that selects the implementation. The file
 * tests look at the folder directly: names, permissions, foreign files, damaged items and a folder
 * that is no longer private. The line they draw is between an item that is absent and one that
 * cannot be read, because taking the second for the first could lead a caller to replace a key
 * that still exists.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/Log/Logger.h"
#include "platform/Security/Keychain.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel::platform {
namespace {

namespace fs = std::filesystem;
namespace ks = keychainStatus;

struct TempFolder {
    ferrovel::testsupport::TemporaryFolder folder{"ferrovel-keychain"};
    // Must follow folder, as members are initialised in the order of their declaration.
    fs::path path = folder.path();
};

KeyBytes keyBytes(const std::string& s) {
    return KeyBytes(s.begin(), s.end());
}

GenericPasswordItem passwordItem(const std::string& service, const std::string& account,
                                 const std::string& data) {
    return {service, account, "", std::nullopt, keyBytes(data), accessibleAfterFirstUnlockThisDeviceOnly};
}

// The same contract, checked on both keychains.
class KeychainContract : public ::testing::TestWithParam<bool> {
protected:
    // Declared ahead of keychain, whose initialiser uses the path. The fixture is built anew for
    // each test, so every one begins with an empty keychain.
    TempFolder folder;
    std::shared_ptr<Keychain> keychain = GetParam()
                                             ? std::shared_ptr<Keychain>(std::make_shared<FileKeychain>(folder.path / "keychain"))
                                             : std::shared_ptr<Keychain>(std::make_shared<InMemoryKeychain>());
};

TEST_P(KeychainContract, GenericPasswordsAddUpdateListReadDelete) {
    // Listing an unknown service succeeds with an empty result, while update, read and delete name
    // one item and report itemNotFound.
    EXPECT_EQ(keychain->listGenericPasswords("svc").status, ks::success);
    EXPECT_TRUE(keychain->listGenericPasswords("svc").value.empty());
    EXPECT_EQ(keychain->updateGenericPassword("svc", "a", {keyBytes("x"), std::nullopt, std::nullopt}),
              ks::itemNotFound);
    EXPECT_EQ(keychain->readGenericPasswordData("svc", "a").status, ks::itemNotFound);
    EXPECT_EQ(keychain->deleteGenericPassword("svc", "a"), ks::itemNotFound);

    EXPECT_EQ(keychain->addGenericPassword(passwordItem("svc", "b", "two")), ks::success);
    EXPECT_EQ(keychain->addGenericPassword(passwordItem("svc", "a", "one")), ks::success);
    // A second add must not overwrite; the read further down still returns "one". The same account
    // under another service is a separate item.
    EXPECT_EQ(keychain->addGenericPassword(passwordItem("svc", "a", "again")), ks::duplicateItem);
    EXPECT_EQ(keychain->addGenericPassword(passwordItem("other", "a", "elsewhere")), ks::success);

    // Members left as nullopt keep their stored value: this update sets only the third, and the
    // data stays "one". The next one replaces the data, and the third is still "sig" in the
    // listing.
    EXPECT_EQ(keychain->updateGenericPassword("svc", "a", {std::nullopt, std::nullopt, keyBytes("sig")}),
              ks::success);
    EXPECT_EQ(keychain->readGenericPasswordData("svc", "a").value, keyBytes("one"));
    EXPECT_EQ(keychain->updateGenericPassword("svc", "a", {keyBytes("uno"), std::nullopt, std::nullopt}),
              ks::success);
    auto listed = keychain->listGenericPasswords("svc");
    ASSERT_EQ(listed.value.size(), 2u);
    // The listing is ordered by account, not by time of adding: "b" went in first.
    EXPECT_EQ(listed.value[0], (GenericPasswordAttributes{"a", "", keyBytes("sig")}));
    EXPECT_EQ(listed.value[1], (GenericPasswordAttributes{"b", "", std::nullopt}));
    EXPECT_EQ(keychain->readGenericPasswordData("svc", "a").value, keyBytes("uno"));

    EXPECT_EQ(keychain->deleteGenericPassword("svc", "a"), ks::success);
    EXPECT_EQ(keychain->listGenericPasswords("svc").value.size(), 1u);
    EXPECT_EQ(keychain->readGenericPasswordData("other", "a").value, keyBytes("elsewhere"));
}

// A label may be shared by several keys, so the item ID returned by addKey is what identifies one.
// Relabelling moves all keys under the label at once, and a second run finds none left. IDs
// outlive the change, which is why the export with the first ID still works afterwards.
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

// The account contains path separators, so using it as a file name would lead out of the folder;
// neither it nor the service may appear in a name. The folder does not exist at first, so its mode
// of 0700 is the keychain's own doing.
TEST(FileKeychain, ItemsArePrivateFilesNamedByDigestAndSurviveANewObject) {
    TempFolder folder;
    auto path = folder.path / "ferrovel" / "keychain";
    {
        // The inner scope destroys this object before the folder is inspected, so the one opened
        // later can find the items only on disk.
        FileKeychain keychain(path);
        ASSERT_EQ(keychain.addGenericPassword(passwordItem("svc", "../../etc/passwd", "secret")),
                  ks::success);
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
    EXPECT_EQ(reopened.readGenericPasswordData("svc", "../../etc/passwd").value, keyBytes("secret"));
    EXPECT_EQ(reopened.findKeys("label").value.size(), 1u);
}

TEST(FileKeychainDecoder, SkipsFilesThatAreNotItems) {
    TempFolder folder;
    FileKeychain keychain(folder.path);
    ASSERT_EQ(keychain.addGenericPassword(passwordItem("svc", "a", "one")), ks::success);
    // These files have an item's prefix and suffix but not the long digest in between, so they are
    // passed over. A properly named file with broken content is an error instead, as the damage
    // test below shows.
    std::ofstream(folder.path / "gp-junk.item") << "{not json";
    std::ofstream(folder.path / "gp-other.item") << R"({"kind":"generic-password","service":"737663","account":"ff"})";
    std::ofstream(folder.path / "key-zz.item") << R"({"kind":"key"})";
    std::ofstream(folder.path / "notes.txt") << "hello";
    // An item copied under another item's name does not count for either.
    fs::path original;
    // Finds the genuine item by the length of its name, since the planted files have short ones.
    // This has to come before the copy, whose name is just as long.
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

// The single file of the given prefix ("gp-", "key-") in the folder.
fs::path onlyItemFile(const fs::path& folder, const std::string& prefix) {
    // Stays empty when nothing matches; with several matches the test is marked as failed and the
    // last one is returned.
    fs::path found;
    for (auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) {
            EXPECT_TRUE(found.empty()) << "more than one " << prefix << " item";
            found = entry.path();
        }
    return found;
}

// Cuts the JSON off in the middle, as an interrupted write might.
void truncateToHalf(const fs::path& path) { fs::resize_file(path, fs::file_size(path) / 2); }

// Each case stores one key and one password, damages one of the two files and checks that
// operations on that kind report it while the other kind goes on working. Content that cannot be
// parsed gives decodeError; something that is not a regular file gives ioError.
TEST(FileKeychainDecoder, ADamagedItemIsReportedNeverTakenForAMissingOne) {
    struct Case {
        const char* what;
        std::string prefix;
        std::function<void(const fs::path&)> damage;
        KeychainStatus expected;
    };
    const Case cases[] = {
        {"truncated key", "key-", truncateToHalf, ks::decodeError},
        {"truncated password", "gp-", truncateToHalf, ks::decodeError},
        {"emptied key", "key-", [](const fs::path& p) { fs::resize_file(p, 0); }, ks::decodeError},
        {"key that is JSON but no key", "key-",
         [](const fs::path& p) { std::ofstream(p, std::ios::trunc) << R"({"kind":"key","id":7})"; }, ks::decodeError},
        {"password that is JSON but no item", "gp-",
         [](const fs::path& p) { std::ofstream(p, std::ios::trunc) << R"({"kind":"generic-password"})"; },
         ks::decodeError},
        {"key one byte short", "key-",
         [](const fs::path& p) {
             std::ifstream in(p);
             std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
             in.close();
             // The search text is 9 characters long, so the erase begins just after the leading 04
             // and removes two hex digits, which is one byte. The JSON stays valid, and only a
             // check of the key itself can notice.
             text.erase(text.find("\"key\":\"04") + 9, 2);
             std::ofstream(p, std::ios::trunc) << text;
         },
         ks::decodeError},
        {"key replaced by a folder", "key-",
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_directory(p);
         },
         ks::ioError},
        {"password replaced by a link", "gp-",
         [](const fs::path& p) {
             // The link must be turned down as such; following it would end in decodeError at
             // best, since the target holds no item.
             fs::remove(p);
             fs::create_symlink("/etc/hostname", p);
         },
         ks::ioError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        FileKeychain keychain(folder.path / "keychain");
        auto added = keychain.addKey("identity", P256PrivateKey::generate(), "");
        ASSERT_EQ(added.status, ks::success);
        ASSERT_EQ(keychain.addGenericPassword(passwordItem("svc", "a", "one")), ks::success);
        const fs::path damagedFile = onlyItemFile(folder.path / "keychain", c.prefix);
        c.damage(damagedFile);
        // Starts capturing before the first read of the damaged file, so that the first report is
        // among the lines counted below.
        LogCapture log;
        if (c.prefix == "key-") {
            // Reads that cannot be answered; and nothing is added or relabelled over the damage.
            EXPECT_EQ(keychain.exportKey(added.value).status, c.expected);
            EXPECT_EQ(keychain.findKeys("identity").status, c.expected);
            // The label is inside the file, so a damaged one might belong to any label. An empty
            // answer here would claim more than the keychain knows.
            EXPECT_EQ(keychain.findKeys("other").status, c.expected);
            EXPECT_NE(keychain.relabelKeys("identity", "new"), ks::success);
            // If this succeeded, a caller that failed to read its identity would end up with a
            // second key beside the damaged one.
            EXPECT_NE(keychain.addKey("identity", P256PrivateKey::generate(), "").status, ks::success);
            EXPECT_EQ(keychain.listGenericPasswords("svc").status, ks::success) << "passwords are unaffected";
        } else {
            EXPECT_EQ(keychain.readGenericPasswordData("svc", "a").status, c.expected);
            EXPECT_EQ(keychain.listGenericPasswords("svc").status, c.expected);
            EXPECT_EQ(keychain.listGenericPasswords("other").status, c.expected);
            EXPECT_EQ(keychain.updateGenericPassword("svc", "a", {keyBytes("x"), std::nullopt, std::nullopt}),
                      c.expected);
            // The file name follows from service and account, so the add sees that the place is
            // taken without reading the content, and leaves the file in place.
            EXPECT_EQ(keychain.addGenericPassword(passwordItem("svc", "a", "two")), ks::duplicateItem);
            EXPECT_EQ(keychain.findKeys("identity").value.size(), 1u) << "keys are unaffected";
        }
        // Each read meets the damage again; it is told once, and the file named.
        int told = 0;
        for (const std::string& line : log.lines())
            told += line.find("is damaged") != std::string::npos ? 1 : 0;
        EXPECT_EQ(told, 1) << ::testing::PrintToString(log.lines());
        EXPECT_EQ(keychain.damagedItemFiles(), std::vector<fs::path>{damagedFile});
        // The record of damage belongs to one keychain and its folder; another starts with none.
        EXPECT_TRUE(FileKeychain(folder.path / "other").damagedItemFiles().empty());
    }
}

// The keychain object and its items exist before the folder is spoiled, so the refusals show that
// privacy is checked at each operation and not just on opening.
TEST(FileKeychain, EveryOperationRefusesAFolderThatIsNotPrivate) {
    struct Case {
        const char* what;
        // Spoils the folder; false when this process cannot.
        std::function<bool(const fs::path& folder, const fs::path& elsewhere)> spoil;
    };
    const Case cases[] = {
        {"readable by others", [](const fs::path& f, const fs::path&) { return ::chmod(f.c_str(), 0755) == 0; }},
        {"writable by the group", [](const fs::path& f, const fs::path&) { return ::chmod(f.c_str(), 0770) == 0; }},
        {"a link to a private folder",
         [](const fs::path& f, const fs::path& elsewhere) {
             // The folder keeps its owner and mode under the new name, which leaves the link
             // itself as the sole reason to refuse.
             fs::rename(f, elsewhere);
             fs::create_directory_symlink(elsewhere, f);
             return true;
         }},
        {"someone else's",
         [](const fs::path& f, const fs::path&) {
             // Giving a folder away needs root; elsewhere the case is left out.
             if (::geteuid() != 0) return false;
             // The entries change owner first and the folder last; the modes are untouched, so
             // ownership alone sets this case apart.
             for (auto& entry : fs::directory_iterator(f))
                 if (::chown(entry.path().c_str(), 65534, 65534) != 0) return false;
             return ::chown(f.c_str(), 65534, 65534) == 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        const fs::path path = folder.path / "keychain";
        FileKeychain keychain(path);
        auto added = keychain.addKey("identity", P256PrivateKey::generate(), "");
        ASSERT_EQ(added.status, ks::success);
        ASSERT_EQ(keychain.addGenericPassword(passwordItem("svc", "a", "one")), ks::success);
        if (!c.spoil(path, folder.path / "elsewhere")) continue;
        EXPECT_EQ(keychain.findKeys("identity").status, ks::ioError);
        EXPECT_EQ(keychain.exportKey(added.value).status, ks::ioError);
        EXPECT_EQ(keychain.relabelKeys("identity", "new"), ks::ioError);
        EXPECT_EQ(keychain.addKey("identity", P256PrivateKey::generate(), "").status, ks::ioError);
        EXPECT_EQ(keychain.listGenericPasswords("svc").status, ks::ioError);
        EXPECT_EQ(keychain.readGenericPasswordData("svc", "a").status, ks::ioError);
        EXPECT_EQ(keychain.updateGenericPassword("svc", "a", {keyBytes("x"), std::nullopt, std::nullopt}),
                  ks::ioError);
        // Uses a new account, so that duplicateItem cannot be the answer in place of ioError.
        EXPECT_EQ(keychain.addGenericPassword(passwordItem("svc", "b", "two")), ks::ioError);
        EXPECT_EQ(keychain.deleteGenericPassword("svc", "a"), ks::ioError);
    }
}

// A missing folder differs from one that is not private: it counts as empty, so lists succeed and
// single items are not found. None of these calls may create it, not even the update or the
// delete, and the last check looks at the parent folder too.
TEST(FileKeychain, AFolderNotYetMadeIsAnEmptyKeychainAndStaysUnmade) {
    TempFolder folder;
    const fs::path path = folder.path / "ferrovel" / "keychain";
    FileKeychain keychain(path);
    EXPECT_EQ(keychain.listGenericPasswords("svc").status, ks::success);
    EXPECT_EQ(keychain.readGenericPasswordData("svc", "a").status, ks::itemNotFound);
    EXPECT_EQ(keychain.updateGenericPassword("svc", "a", {keyBytes("x"), std::nullopt, std::nullopt}),
              ks::itemNotFound);
    EXPECT_EQ(keychain.deleteGenericPassword("svc", "a"), ks::itemNotFound);
    EXPECT_EQ(keychain.findKeys("identity").status, ks::success);
    EXPECT_EQ(keychain.relabelKeys("identity", "new"), ks::itemNotFound);
    EXPECT_EQ(keychain.exportKey("0123456789abcdef0123456789abcdef").status, ks::itemNotFound);
    EXPECT_FALSE(fs::exists(folder.path / "ferrovel"));
}

TEST(FileKeychain, DefaultFolderFollowsXDGDataHome) {
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied at once, because the pointer from getenv may not survive the setenv below.
    std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", "/tmp/xdg-test", 1);
    EXPECT_EQ(FileKeychain::defaultFolder(), fs::path("/tmp/xdg-test/ferrovel/keychain"));
    // Tells a variable that was unset from one that was empty, so that later tests in this process
    // see the environment they started with.
    if (old)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

TEST(InMemoryKeychain, InjectedFailuresChangeNothingAndRunOut) {
    InMemoryKeychain keychain;
    // Limited to one failure and to this service and account: the add for "b" goes through, the
    // first for "a" fails and stores nothing, and the second succeeds.
    keychain.failOperation(KeychainOperation::addGenericPassword, -25308, 1, "svc", "a");
    EXPECT_EQ(keychain.addGenericPassword(passwordItem("svc", "b", "x")), ks::success)
        << "other accounts are unaffected";
    EXPECT_EQ(keychain.addGenericPassword(passwordItem("svc", "a", "x")), -25308);
    EXPECT_FALSE(keychain.item("svc", "a"));
    EXPECT_EQ(keychain.addGenericPassword(passwordItem("svc", "a", "x")), ks::success);
    // Without a count the failure repeats until clearFailures is called.
    keychain.failOperation(KeychainOperation::deleteGenericPassword, -61);
    EXPECT_EQ(keychain.deleteGenericPassword("svc", "a"), -61);
    EXPECT_EQ(keychain.deleteGenericPassword("svc", "a"), -61);
    keychain.clearFailures();
    EXPECT_EQ(keychain.deleteGenericPassword("svc", "a"), ks::success);
    // Injected failures count as calls too: two refused deletes and one that succeeded.
    EXPECT_EQ(keychain.callCount(KeychainOperation::deleteGenericPassword), 3);
}

}  // namespace
}  // namespace ferrovel::platform
