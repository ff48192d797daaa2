#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Security/P256.h"

namespace ferrovel::platform {

// Result codes of keychain operations, in the numbering the code above logs.
using KeychainStatus = int32_t;
namespace keychainStatus {
constexpr KeychainStatus success = 0;
constexpr KeychainStatus parameterError = -50;
constexpr KeychainStatus ioError = -36;
constexpr KeychainStatus duplicateItem = -25299;
constexpr KeychainStatus itemNotFound = -25300;
constexpr KeychainStatus interactionNotAllowed = -25308;
constexpr KeychainStatus decodeError = -26275;
constexpr KeychainStatus internalError = -67671;
}  // namespace keychainStatus

// When an item's secret may be read; kept as metadata only (Linux has no lock-state gate).
inline constexpr const char* accessibleAfterFirstUnlockThisDeviceOnly = "ak-afu-thisdeviceonly";

// A generic-password item: selected by service and account.
struct GenericPasswordItem {
    std::string service;
    std::string account;
    std::string label;
    std::optional<KeyBytes> generic;  // the free-form generic attribute
    KeyBytes data;                    // the secret value
    std::string accessibility;
    bool operator==(const GenericPasswordItem&) const = default;
};

// What a listing returns of each item: its attributes, not its data.
struct GenericPasswordAttributes {
    std::string account;
    std::string label;
    std::optional<KeyBytes> generic;
    bool operator==(const GenericPasswordAttributes&) const = default;
};

// The changes an update makes; absent fields stay as they are.
struct GenericPasswordUpdate {
    std::optional<KeyBytes> data;
    std::optional<std::string> accessibility;
    std::optional<KeyBytes> generic;
};

// A private key item, as a find returns it: a stable item ID, its label, and the key.
struct KeyItem {
    std::string itemID;
    std::string label;
    P256PrivateKey key;
};

template <typename T>
struct KeychainResult {
    KeychainStatus status = keychainStatus::success;
    T value{};
};

// The operations of the keychain, one process-wide lock around each. Items of the same kind with
// the same service and account are unique: adding a second one is a duplicate.
class Keychain {
public:
    virtual ~Keychain() = default;

    virtual KeychainStatus addGenericPassword(const GenericPasswordItem& item) = 0;
    // itemNotFound when no item has that service and account.
    virtual KeychainStatus updateGenericPassword(const std::string& service, const std::string& account,
                                                 const GenericPasswordUpdate& update) = 0;
    // Every item of the service (none is not an error), in a stable order (by account).
    virtual KeychainResult<std::vector<GenericPasswordAttributes>> listGenericPasswords(
        const std::string& service) = 0;
    virtual KeychainResult<KeyBytes> readGenericPasswordData(const std::string& service,
                                                             const std::string& account) = 0;
    virtual KeychainStatus deleteGenericPassword(const std::string& service, const std::string& account) = 0;

    // Stores a permanent private key under a label; gives the new item's ID.
    virtual KeychainResult<std::string> addKey(const std::string& label, const P256PrivateKey& key,
                                               const std::string& accessibility) = 0;
    // Every key item with the label, in creation order (none is not an error).
    virtual KeychainResult<std::vector<KeyItem>> findKeys(const std::string& label) = 0;
    // Gives every key item labelled `from` the label `to`, in one step; itemNotFound when none has it.
    virtual KeychainStatus relabelKeys(const std::string& from, const std::string& to) = 0;
    // The key's external representation (04 || X || Y || D); the caller wipes it after use.
    virtual KeychainResult<KeyBytes> exportKey(const std::string& itemID) = 0;
    // The item files found damaged so far (a call failed on them with decodeError or ioError), in
    // the order found; each is kept as it is. None for a keychain that keeps no files.
    virtual std::vector<std::filesystem::path> damagedItemFiles() { return {}; }
};

// The operations a test can make fail.
enum class KeychainOperation {
    addGenericPassword,
    updateGenericPassword,
    listGenericPasswords,
    readGenericPasswordData,
    deleteGenericPassword,
    addKey,
    findKeys,
    relabelKeys,
    exportKey,
};

// A keychain in memory for tests, with a switch that makes chosen operations fail.
class InMemoryKeychain final : public Keychain {
public:
    // Makes the next `times` matching calls (negative: every call) fail with `status` and change
    // nothing. `service` and `account` narrow the rule (for key operations, service is the label).
    void failOperation(KeychainOperation op, KeychainStatus status, int times = -1,
                       std::optional<std::string> service = std::nullopt,
                       std::optional<std::string> account = std::nullopt);
    void clearFailures();
    // How many calls of an operation were made (failed ones included).
    int callCount(KeychainOperation op) const;
    // Direct access for tests that tamper with stored items.
    std::optional<GenericPasswordItem> item(const std::string& service, const std::string& account) const;
    void putItem(const GenericPasswordItem& item);

    KeychainStatus addGenericPassword(const GenericPasswordItem& item) override;
    KeychainStatus updateGenericPassword(const std::string& service, const std::string& account,
                                         const GenericPasswordUpdate& update) override;
    KeychainResult<std::vector<GenericPasswordAttributes>> listGenericPasswords(const std::string& service) override;
    KeychainResult<KeyBytes> readGenericPasswordData(const std::string& service, const std::string& account) override;
    KeychainStatus deleteGenericPassword(const std::string& service, const std::string& account) override;
    KeychainResult<std::string> addKey(const std::string& label, const P256PrivateKey& key,
                                       const std::string& accessibility) override;
    KeychainResult<std::vector<KeyItem>> findKeys(const std::string& label) override;
    KeychainStatus relabelKeys(const std::string& from, const std::string& to) override;
    KeychainResult<KeyBytes> exportKey(const std::string& itemID) override;

private:
    struct Rule {
        KeychainOperation op;
        KeychainStatus status;
        int remaining;
        std::optional<std::string> service;
        std::optional<std::string> account;
    };
    struct StoredKey {
        std::string itemID;
        std::string label;
        KeyBytes external;
        std::string accessibility;
    };
    std::optional<KeychainStatus> injected(KeychainOperation op, const std::string& service,
                                           const std::string& account);

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, GenericPasswordItem> items_;
    std::vector<StoredKey> keys_;
    std::vector<Rule> rules_;
    std::map<KeychainOperation, int> calls_;
    uint64_t nextKeyID_ = 1;
};

// The live keychain: one file per item in a private folder (0700), each file 0600 and replaced
// atomically. File names are digests of what selects the item, never text a peer chose.
class FileKeychain final : public Keychain {
public:
    // The folder $XDG_DATA_HOME/ferrovel/keychain (or ~/.local/share/ferrovel/keychain).
    static std::filesystem::path defaultFolder();
    explicit FileKeychain(std::filesystem::path folder = defaultFolder());
    const std::filesystem::path& folder() const { return folder_; }

    KeychainStatus addGenericPassword(const GenericPasswordItem& item) override;
    KeychainStatus updateGenericPassword(const std::string& service, const std::string& account,
                                         const GenericPasswordUpdate& update) override;
    KeychainResult<std::vector<GenericPasswordAttributes>> listGenericPasswords(const std::string& service) override;
    KeychainResult<KeyBytes> readGenericPasswordData(const std::string& service, const std::string& account) override;
    KeychainStatus deleteGenericPassword(const std::string& service, const std::string& account) override;
    KeychainResult<std::string> addKey(const std::string& label, const P256PrivateKey& key,
                                       const std::string& accessibility) override;
    KeychainResult<std::vector<KeyItem>> findKeys(const std::string& label) override;
    KeychainStatus relabelKeys(const std::string& from, const std::string& to) override;
    KeychainResult<KeyBytes> exportKey(const std::string& itemID) override;
    std::vector<std::filesystem::path> damagedItemFiles() override;

private:
    std::filesystem::path folder_;
};

// The one lock that serialises every keychain access in the process.
std::mutex& keychainProcessLock();

}  // namespace ferrovel::platform
