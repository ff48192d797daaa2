#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelPreLogin/KeyVault/PreLoginKeyVault.h"
#include "PreLoginTestSupport.h"
#include "platform/CryptoKit/Crypto.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/Process.h"
#include "platform/Foundation/TextEncoding.h"
#include "platform/Network/Network.h"
#include "testsupport/PinnedTls.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using namespace preloginTest;
using Vault = PreLoginKeyVault;
using VaultCase = Vault::VaultError::Case;

const platform::ManualClock clock_(0, 1'700'000'000'250ull);

struct KeyFile {
    nlohmann::json document;
    Bytes publicKey;
    Bytes fileKey;
};

KeyFile readKeyFile(const fs::path& path) {
    KeyFile out;
    out.document = nlohmann::json::parse(readText(path));
    out.publicKey = *platform::base64Decode(out.document.at("publicKey").get<std::string>());
    out.fileKey = *platform::base64Decode(out.document.at("fileKey").get<std::string>());
    return out;
}

// The SHA-256 of the public key that the openssl tool derives from the private scalar alone.
std::optional<Bytes> opensslFingerprint(const Bytes& scalar) {
    // SEC1 ECPrivateKey { version 1, privateKey, [0] prime256v1 }, handed over on stdin only.
    std::string sec1 = {0x30, 0x31, 0x02, 0x01, 0x01, 0x04, 0x20};
    sec1.append(scalar.begin(), scalar.end());
    for (uint8_t b : {0xa0, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07})
        sec1.push_back(static_cast<char>(b));
    platform::ProcessOptions options;
    options.stdinBytes = sec1;
    const auto spki =
        platform::runProcess({"openssl", "pkey", "-inform", "DER", "-pubout", "-outform", "DER"}, options);
    if (!spki.succeeded())
        return std::nullopt;
    options.stdinBytes = spki.standardOutput;
    const auto digest = platform::runProcess({"openssl", "dgst", "-sha256", "-binary"}, options);
    if (!digest.succeeded())
        return std::nullopt;
    return Bytes(digest.standardOutput.begin(), digest.standardOutput.end());
}

ino_t vaultInode(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_ino;
}

TEST(PreLoginKeyVault, TheFirstLoadOrCreateWritesAFileKeyThatTheSecondKeeps) {
    ScratchRoot root;
    EXPECT_EQ(Vault::load(root.store), std::nullopt);
    const auto stored = Vault::loadOrCreate(root.store, clock_);
    const auto file = root.paths.loginKeyFile();
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(root.paths.supportDirectory()), 0700u);

    const auto onDisk = readKeyFile(file);
    EXPECT_EQ(onDisk.document.at("kind"), "file");
    EXPECT_TRUE(onDisk.document.at("created").is_number_float());
    EXPECT_DOUBLE_EQ(onDisk.document.at("created").get<double>(), 1700000000.25);
    ASSERT_EQ(onDisk.publicKey.size(), 65u);
    EXPECT_EQ(onDisk.publicKey[0], 0x04);
    ASSERT_EQ(onDisk.fileKey.size(), 32u);
    EXPECT_EQ(stored.kind, Vault::Kind::file);
    EXPECT_EQ(stored.publicKey, onDisk.publicKey);
    EXPECT_EQ(stored.fileKey, onDisk.fileKey);
    EXPECT_EQ(Vault::load(root.store), stored);

    EXPECT_EQ(stored.fingerprint().bytes.size(), 32u);
    const auto oracle = opensslFingerprint(onDisk.fileKey);
    ASSERT_TRUE(oracle.has_value()) << "openssl could not derive the key";
    EXPECT_EQ(stored.fingerprint().bytes, *oracle);

    // A usable key is never replaced: same file, same bytes.
    const ino_t inode = vaultInode(file);
    const std::string bytes = readText(file);
    EXPECT_EQ(Vault::loadOrCreate(root.store, clock_), stored);
    EXPECT_EQ(vaultInode(file), inode);
    EXPECT_EQ(readText(file), bytes);
}

TEST(PreLoginKeyFileDecoder, AnUnusableKeyIsReplacedAndTheRebuildSaysWhy) {
    ScratchRoot seed;
    const auto good = Vault::loadOrCreate(seed.store, clock_);
    const auto other = Vault::create(clock_);
    const std::string goodText = readText(seed.paths.loginKeyFile());
    auto edited = [&](const std::function<void(nlohmann::json&)>& edit) {
        auto document = nlohmann::json::parse(goodText);
        edit(document);
        return document.dump();
    };

    struct Row {
        const char* what;
        std::string content;
        mode_t mode;
        bool loads;
        // How rebuilding the loaded record fails: a vault case, or none for the crypto library's error.
        std::optional<VaultCase> rebuildFails;
    };
    const Row rows[] = {
        {"sealed", edited([](auto& d) { d["kind"] = "sealed"; }), 0600, true, VaultCase::unsupportedKind},
        {"secure enclave", edited([](auto& d) { d["kind"] = "secureEnclave"; }), 0600, true,
         VaultCase::unsupportedKind},
        {"no private key", edited([](auto& d) { d.erase("fileKey"); }), 0600, true, VaultCase::malformed},
        {"null private key", edited([](auto& d) { d["fileKey"] = nullptr; }), 0600, true,
         VaultCase::malformed},
        {"a foreign public key",
         edited([&](auto& d) { d["publicKey"] = platform::base64Encode(other.publicKey); }), 0600, true,
         VaultCase::rebuiltKeyDiffers},
        {"a 31-byte scalar", edited([&](auto& d) {
             d["fileKey"] = platform::base64Encode(Bytes(good.fileKey->begin() + 1, good.fileKey->end()));
         }),
         0600, true, std::nullopt},
        {"a zero scalar", edited([](auto& d) { d["fileKey"] = platform::base64Encode(Bytes(32, 0)); }), 0600,
         true, std::nullopt},
        {"another kind", edited([](auto& d) { d["kind"] = "hardware"; }), 0600, false, std::nullopt},
        {"a text date", edited([](auto& d) { d["created"] = "2023-11-14"; }), 0600, false, std::nullopt},
        {"public key not Base64", edited([](auto& d) { d["publicKey"] = "not base64!"; }), 0600, false,
         std::nullopt},
        {"not JSON", "kind=file", 0600, false, std::nullopt},
        {"mode 0644", goodText, 0644, false, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchRoot root;
        plant(root.paths.loginKeyFile(), row.content, row.mode);
        const auto loaded = Vault::load(root.store);
        ASSERT_EQ(loaded.has_value(), row.loads);
        if (loaded) {
            try {
                (void)Vault::identity(*loaded, "dev.torvek.ferrovel.identity");
                ADD_FAILURE() << "rebuilt";
            } catch (const Vault::VaultError& e) {
                ASSERT_TRUE(row.rebuildFails.has_value()) << e.what();
                EXPECT_EQ(e.which(), *row.rebuildFails);
            } catch (const platform::CryptoError&) {
                EXPECT_FALSE(row.rebuildFails.has_value());
            }
        }
        const auto replaced = Vault::loadOrCreate(root.store, clock_);
        EXPECT_EQ(replaced.kind, Vault::Kind::file);
        EXPECT_NE(replaced.publicKey, good.publicKey);
        EXPECT_EQ(Vault::load(root.store), replaced);
        EXPECT_NO_THROW(Vault::rebuildPrivateKey(replaced));
    }

    // A link to a good key file is not read.
    ScratchRoot root;
    fs::create_directories(root.paths.supportDirectory());
    fs::create_symlink(seed.paths.loginKeyFile(), root.paths.loginKeyFile());
    EXPECT_EQ(Vault::load(root.store), std::nullopt);
}

TEST(PreLoginKeyVaultThreads, ConcurrentFirstEnrolmentsMakeOneKey) {
    ScratchRoot root;
    std::vector<std::optional<Vault::Stored>> results(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = Vault::loadOrCreate(root.store, clock_); });
    for (auto& thread : threads)
        thread.join();
    for (const auto& result : results) {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, *results[0]);
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root.paths.supportDirectory()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"login-key.json"});
    EXPECT_EQ(Vault::load(root.store), results[0]);
}

TEST(PreLoginKeyVault, TheLoadedKeysIdentityCompletesPinnedTls) {
    ScratchRoot root;
    (void)Vault::loadOrCreate(root.store, clock_);
    const auto stored = Vault::load(root.store);
    ASSERT_TRUE(stored.has_value());
    const auto identity = Vault::identity(*stored, "dev.torvek.ferrovel.identity");
    EXPECT_EQ(identity.fingerprint(), stored->fingerprint());

    platform::LiveDispatchQueueFactory queues(2);
    {
        testsupport::PinnedTlsPair pair(queues);
        // The login window dials as the client: the server admits exactly the stored fingerprint.
        pair.client = testsupport::TestIdentity{SelfSignedIdentity{identity.identity, identity.spkiDER},
                                                stored->fingerprint()};
        auto queue = queues.makeQueue("prelogin.tls");
        std::shared_ptr<platform::Connection> accepted;
        std::mutex acceptedLock;
        auto listener = pair.makeListener();
        listener->setNewConnectionHandler([&](std::shared_ptr<platform::Connection> connection) {
            connection->start(queue);
            std::lock_guard guard(acceptedLock);
            accepted = std::move(connection);
        });
        listener->start(queue);
        ASSERT_TRUE(testsupport::waitFor([&] { return listener->port().has_value(); }));
        auto dialed = pair.dial(*listener->port());
        dialed->start(queue);
        using Kind = platform::ConnectionState::Kind;
        EXPECT_TRUE(testsupport::waitFor([&] {
            std::lock_guard guard(acceptedLock);
            return dialed->state().kind == Kind::ready && accepted && accepted->state().kind == Kind::ready;
        }));
        dialed->cancel();
        {
            std::lock_guard guard(acceptedLock);
            if (accepted)
                accepted->cancel();
        }
        listener->cancel();
    }
    queues.shutDown();
}

}  // namespace
}  // namespace ferrovel
