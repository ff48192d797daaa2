#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/CryptoKit/Crypto.h"
#include "platform/Foundation/AtomicFile.h"
#include "platform/Foundation/PrivateFolder.h"
#include "platform/Security/Keychain.h"

namespace ferrovel::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uintmax_t maxItemFileSize = 1u << 20;

std::string toHex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}
std::string toHex(const std::string& s) { return toHex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
std::string toHex(const KeyBytes& b) { return toHex(b.data(), b.size()); }

std::optional<KeyBytes> fromHex(const std::string& s) {
    if (s.size() % 2) return std::nullopt;
    KeyBytes out(s.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        int hi = nibble(s[2 * i]), lo = nibble(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}
std::optional<std::string> textFromHex(const json& j, const char* field) {
    if (!j.contains(field) || !j[field].is_string()) return std::nullopt;
    auto b = fromHex(j[field].get<std::string>());
    if (!b) return std::nullopt;
    return std::string(b->begin(), b->end());
}
std::optional<KeyBytes> bytesFromHex(const json& j, const char* field) {
    if (!j.contains(field) || !j[field].is_string()) return std::nullopt;
    return fromHex(j[field].get<std::string>());
}

// The file name of a generic-password item: a digest over the length-prefixed service and account.
std::string itemFileName(const std::string& service, const std::string& account) {
    std::string input = "generic-password";
    auto append = [&input](const std::string& s) {
        uint32_t n = static_cast<uint32_t>(s.size());
        for (int shift = 24; shift >= 0; shift -= 8) input.push_back(static_cast<char>((n >> shift) & 0xFF));
        input += s;
    };
    append(service);
    append(account);
    auto digest = SHA256::hash(std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
    return "gp-" + toHex(digest.data(), digest.size()) + ".item";
}

bool validKeyID(const std::string& id) {
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

KeychainStatus ensureFolder(const fs::path& folder) {
    try {
        PrivateFolder::openOrCreate(folder, true);
        return keychainStatus::success;
    } catch (const std::exception&) {
        return keychainStatus::ioError;
    }
}

KeychainStatus writeAtomically(const fs::path& path, const std::string& contents) {
    try {
        writeFileAtomically(path, std::string_view(contents), 0600);
        return keychainStatus::success;
    } catch (const std::exception&) {
        return keychainStatus::ioError;
    }
}

// Reads and parses one item file; nothing when it is missing, too large or not ours.
std::optional<json> readItemFile(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
    auto size = fs::file_size(path, ec);
    if (ec || size > maxItemFileSize) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(size, '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    if (static_cast<std::uintmax_t>(in.gcount()) != size) return std::nullopt;
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

std::optional<GenericPasswordItem> parseGeneric(const json& j) {
    if (j.value("kind", "") != "generic-password") return std::nullopt;
    auto service = textFromHex(j, "service");
    auto account = textFromHex(j, "account");
    auto label = textFromHex(j, "label");
    auto data = bytesFromHex(j, "data");
    if (!service || !account || !label || !data) return std::nullopt;
    GenericPasswordItem item{*service, *account, *label, std::nullopt, *data, j.value("accessibility", "")};
    if (j.contains("generic")) {
        auto generic = bytesFromHex(j, "generic");
        if (!generic) return std::nullopt;
        item.generic = *generic;
    }
    return item;
}

json genericToJSON(const GenericPasswordItem& item) {
    json j = {{"kind", "generic-password"},   {"service", toHex(item.service)}, {"account", toHex(item.account)},
              {"label", toHex(item.label)},   {"data", toHex(item.data)},       {"accessibility", item.accessibility}};
    if (item.generic) j["generic"] = toHex(*item.generic);
    return j;
}

struct StoredKey {
    std::string itemID;
    std::string label;
    KeyBytes external;
    std::string accessibility;
    uint64_t sequence = 0;
};

std::optional<StoredKey> parseKey(const json& j) {
    if (j.value("kind", "") != "key") return std::nullopt;
    auto label = textFromHex(j, "label");
    auto key = bytesFromHex(j, "key");
    if (!label || !key || !j.contains("id") || !j["id"].is_string() || !j.contains("sequence") ||
        !j["sequence"].is_number_unsigned())
        return std::nullopt;
    StoredKey out{j["id"].get<std::string>(), *label, *key, j.value("accessibility", ""),
                  j["sequence"].get<uint64_t>()};
    if (!validKeyID(out.itemID)) return std::nullopt;
    return out;
}

KeychainStatus writeKey(const fs::path& folder, const StoredKey& key) {
    json j = {{"kind", "key"},
              {"id", key.itemID},
              {"label", toHex(key.label)},
              {"key", toHex(key.external)},
              {"accessibility", key.accessibility},
              {"sequence", key.sequence}};
    std::string text = j.dump();
    KeychainStatus status = writeAtomically(folder / ("key-" + key.itemID + ".item"), text);
    wipeSecret(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()));
    return status;
}

std::vector<StoredKey> allKeys(const fs::path& folder) {
    std::vector<StoredKey> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.rfind("key-", 0) != 0 || name.size() < 5 || name.substr(name.size() - 5) != ".item") continue;
        auto j = readItemFile(it->path());
        if (!j) continue;
        if (auto key = parseKey(*j); key && name == "key-" + key->itemID + ".item") out.push_back(*key);
    }
    std::sort(out.begin(), out.end(), [](const StoredKey& a, const StoredKey& b) {
        return a.sequence != b.sequence ? a.sequence < b.sequence : a.itemID < b.itemID;
    });
    return out;
}

}  // namespace

std::mutex& keychainProcessLock() {
    static std::mutex lock;
    return lock;
}

fs::path FileKeychain::defaultFolder() {
    return xdgBaseFolder("XDG_DATA_HOME", ".local/share") / "ferrovel" / "keychain";
}

FileKeychain::FileKeychain(fs::path folder) : folder_(std::move(folder)) {}

std::shared_ptr<FileKeychain> FileKeychain::shared() {
    static auto keychain = std::make_shared<FileKeychain>();
    return keychain;
}

KeychainStatus FileKeychain::addGenericPassword(const GenericPasswordItem& item) {
    std::lock_guard lock(keychainProcessLock());
    if (auto s = ensureFolder(folder_); s != keychainStatus::success) return s;
    auto path = folder_ / itemFileName(item.service, item.account);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) return keychainStatus::duplicateItem;
    return writeAtomically(path, genericToJSON(item).dump());
}

KeychainStatus FileKeychain::updateGenericPassword(const std::string& service, const std::string& account,
                                                   const GenericPasswordUpdate& update) {
    std::lock_guard lock(keychainProcessLock());
    auto path = folder_ / itemFileName(service, account);
    auto j = readItemFile(path);
    if (!j) return keychainStatus::itemNotFound;
    auto item = parseGeneric(*j);
    if (!item || item->service != service || item->account != account) return keychainStatus::decodeError;
    if (update.data) item->data = *update.data;
    if (update.accessibility) item->accessibility = *update.accessibility;
    if (update.generic) item->generic = *update.generic;
    return writeAtomically(path, genericToJSON(*item).dump());
}

KeychainResult<std::vector<GenericPasswordAttributes>> FileKeychain::listGenericPasswords(const std::string& service) {
    std::lock_guard lock(keychainProcessLock());
    std::vector<GenericPasswordAttributes> out;
    std::error_code ec;
    if (!fs::exists(folder_, ec)) return {keychainStatus::success, out};
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.rfind("gp-", 0) != 0 || name.size() < 5 || name.substr(name.size() - 5) != ".item") continue;
        auto j = readItemFile(it->path());
        if (!j) continue;
        auto item = parseGeneric(*j);
        // A file whose contents do not belong under its name is not an item of ours.
        if (!item || item->service != service || name != itemFileName(item->service, item->account)) continue;
        out.push_back({item->account, item->label, item->generic});
    }
    if (ec) return {keychainStatus::ioError, {}};
    std::sort(out.begin(), out.end(),
              [](const GenericPasswordAttributes& a, const GenericPasswordAttributes& b) { return a.account < b.account; });
    return {keychainStatus::success, out};
}

KeychainResult<KeyBytes> FileKeychain::readGenericPasswordData(const std::string& service, const std::string& account) {
    std::lock_guard lock(keychainProcessLock());
    auto j = readItemFile(folder_ / itemFileName(service, account));
    if (!j) return {keychainStatus::itemNotFound, {}};
    auto item = parseGeneric(*j);
    if (!item || item->service != service || item->account != account) return {keychainStatus::decodeError, {}};
    return {keychainStatus::success, item->data};
}

KeychainStatus FileKeychain::deleteGenericPassword(const std::string& service, const std::string& account) {
    std::lock_guard lock(keychainProcessLock());
    auto path = folder_ / itemFileName(service, account);
    if (::unlink(path.c_str()) == 0) return keychainStatus::success;
    return errno == ENOENT ? keychainStatus::itemNotFound : keychainStatus::ioError;
}

KeychainResult<std::string> FileKeychain::addKey(const std::string& label, const P256PrivateKey& key,
                                                 const std::string& accessibility) {
    std::lock_guard lock(keychainProcessLock());
    if (auto s = ensureFolder(folder_); s != keychainStatus::success) return {s, {}};
    uint8_t rnd[16];
    try {
        secureRandomFill(rnd);
    } catch (const std::exception&) {
        return {keychainStatus::ioError, {}};
    }
    uint64_t sequence = 0;
    for (const auto& k : allKeys(folder_)) sequence = std::max(sequence, k.sequence + 1);
    StoredKey stored{toHex(rnd, sizeof rnd), label, key.externalRepresentation(), accessibility, sequence};
    KeychainStatus status = writeKey(folder_, stored);
    wipeSecret(stored.external);
    if (status != keychainStatus::success) return {status, {}};
    return {keychainStatus::success, stored.itemID};
}

KeychainResult<std::vector<KeyItem>> FileKeychain::findKeys(const std::string& label) {
    std::lock_guard lock(keychainProcessLock());
    std::vector<KeyItem> out;
    for (auto& k : allKeys(folder_)) {
        if (k.label == label)
            if (auto key = P256PrivateKey::fromExternalRepresentation(k.external))
                out.push_back({k.itemID, k.label, *key});
        wipeSecret(k.external);
    }
    return {keychainStatus::success, out};
}

KeychainStatus FileKeychain::relabelKeys(const std::string& from, const std::string& to) {
    std::lock_guard lock(keychainProcessLock());
    bool any = false;
    KeychainStatus result = keychainStatus::success;
    for (auto& k : allKeys(folder_)) {
        if (k.label == from) {
            any = true;
            k.label = to;
            if (auto s = writeKey(folder_, k); s != keychainStatus::success) result = s;
        }
        wipeSecret(k.external);
    }
    if (!any) return keychainStatus::itemNotFound;
    return result;
}

KeychainResult<KeyBytes> FileKeychain::exportKey(const std::string& itemID) {
    std::lock_guard lock(keychainProcessLock());
    if (!validKeyID(itemID)) return {keychainStatus::parameterError, {}};
    auto j = readItemFile(folder_ / ("key-" + itemID + ".item"));
    if (!j) return {keychainStatus::itemNotFound, {}};
    auto key = parseKey(*j);
    if (!key) return {keychainStatus::decodeError, {}};
    return {keychainStatus::success, key->external};
}

}  // namespace ferrovel::platform
