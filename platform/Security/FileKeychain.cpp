/*
 * Keeps each generic password and each P-256 key as one JSON file in a private folder. An
 * operation on items takes keychainProcessLock, has the folder vetted by checkFolder or
 * ensureFolder, and works out the item's file name. It then reads through readItemFile and a
 * parser, or writes through writeAtomically. The name and the contents of a file must agree, or
 * the item is refused or skipped. Results come back as a status, and files found damaged are
 * remembered for the whole process so that damagedItemFiles can report them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/CryptoKit/Crypto.h"
#include "platform/Foundation/AtomicFile.h"
#include "platform/Foundation/PrivateFolder.h"
#include "platform/Log/Logger.h"
#include "platform/Security/Keychain.h"

namespace ferrovel::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 1u << 20 is 1,048,576 bytes. readItemFile accepts a file of exactly this size and refuses one
// byte more, which bounds the text it holds for a single item.
constexpr std::uintmax_t maxItemFileSize = 1u << 20;

// Writes two digits per byte, high nibble first, so 0x4f gives "4f". The lowercase alphabet
// matters: fromHex and isHex refuse uppercase digits.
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

// Undoes toHex. An odd length or a character outside 0-9 and a-f gives none. A string without
// characters is valid and gives zero bytes, so empty data or an empty label survives the round
// trip.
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
        // For "4f", hi is 4 and lo is 15: 4 << 4 is 64, and 64 | 15 is 79, which is 0x4f. The
        // shift binds tighter than the |.
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}
// A missing field, a value that is not a string and bad hex all give none. The type is tested
// before get, which would throw on a mismatch. The decoded bytes go into the string unchanged,
// whatever their encoding.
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
        // The length goes in as four bytes, high byte first, so the boundary between the two
        // strings is part of the digest. Service "ab" with account "c" adds 0 0 0 2 a b 0 0 0 1 c,
        // while "a" with "bc" adds 0 0 0 1 a 0 0 0 2 b c. Without the lengths both would add abc
        // and share one file.
        for (int shift = 24; shift >= 0; shift -= 8) input.push_back(static_cast<char>((n >> shift) & 0xFF));
        input += s;
    };
    append(service);
    append(account);
    auto digest = SHA256::hash(std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
    // A SHA-256 digest has 32 bytes, hence the 64 digits isGenericItemName looks for. A change to
    // the input or to this format would leave stored items under names that no lookup computes.
    return "gp-" + toHex(digest.data(), digest.size()) + ".item";
}

const Logger& keychainLog() {
    static const Logger log("app.ferrovel.app", "keychain");
    return log;
}

// A view without characters passes too, so the callers settle the length themselves.
bool isHex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether a folder entry carries the name this keychain gives an item of the kind: the prefix, a
// fixed number of hex digits, ".item". Anything else in the folder is not an item of ours.
bool isItemName(const std::string& name, std::string_view prefix, size_t hexDigits) {
    constexpr std::string_view suffix = ".item";
    // A "gp-" name has 3 + 64 + 5 = 72 characters and a "key-" name 4 + 32 + 5 = 41. With the
    // length settled first, the comparisons and the substr below stay within the name.
    if (name.size() != prefix.size() + hexDigits + suffix.size()) return false;
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    return isHex(std::string_view(name).substr(prefix.size(), hexDigits));
}
bool isGenericItemName(const std::string& name) { return isItemName(name, "gp-", 64); }
bool isKeyItemName(const std::string& name) { return isItemName(name, "key-", 32); }

bool validKeyID(const std::string& id) { return id.size() == 32 && isHex(id); }

// Checks the folder before every operation: a folder that is not private to us (another owner, a
// symbolic link, wider than 0700) holds nothing we trust. `present` tells whether it exists at all;
// a folder that was never created is an empty keychain.
KeychainStatus checkFolder(const fs::path& folder, bool& present) {
    struct stat st {};
    // lstat looks at the entry itself. A symbolic link therefore counts as present even when its
    // target is gone, and goes on to the check below instead of passing for an empty keychain.
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            // present is written on the two success paths and left alone on failure, so callers
            // look at the status before they look at it.
            present = false;
            return keychainStatus::success;
        }
        keychainLog().error("keychain folder {} cannot be examined: {}", folder.string(), std::strerror(errno));
        return keychainStatus::ioError;
    }
    try {
        PrivateFolder::openOrCreate(folder, false);
    } catch (const std::exception& e) {
        keychainLog().error("keychain refused: {}", e.what());
        return keychainStatus::ioError;
    }
    present = true;
    return keychainStatus::success;
}

// The adding operations use this in place of checkFolder, since a first item may arrive before the
// folder exists. An exception becomes ioError, because the public methods answer with a status.
KeychainStatus ensureFolder(const fs::path& folder) {
    try {
        PrivateFolder::openOrCreate(folder, true);
        return keychainStatus::success;
    } catch (const std::exception& e) {
        keychainLog().error("keychain refused: {}", e.what());
        return keychainStatus::ioError;
    }
}

// Mode 0600 limits reading and writing of the item to its owner. Both kinds of item are written
// through here.
KeychainStatus writeAtomically(const fs::path& path, const std::string& contents) {
    try {
        writeFileAtomically(path, std::string_view(contents), 0600);
        return keychainStatus::success;
    } catch (const std::exception&) {
        return keychainStatus::ioError;
    }
}

// One item file read and parsed: itemNotFound when nothing is there; ioError when it cannot be
// read (or is not a plain file); decodeError when it is too large or does not parse. A damaged item
// is reported, never taken for an absent one: callers would otherwise replace it.
struct ItemFile {
    KeychainStatus status = keychainStatus::success;
    // Holds a JSON object on success and null otherwise, so status has to be checked first. Being
    // an object is what lets the parsers call value(), which throws on other types.
    json value;
};

// The item files found damaged in this process, under the process lock. Each is kept as it is and
// read again by every later call, so it is logged only when first found.
std::vector<fs::path>& damagedItemFilesLocked() {
    // One list serves every FileKeychain in the process, whatever its folder.
    static std::vector<fs::path> files;
    return files;
}

// Records and logs a path the first time, then hands the given status back as an ItemFile so that
// readItemFile can return it directly. Callers that find the damage after parsing ignore the
// result. The caller must hold keychainProcessLock, because the list has no lock of its own.
ItemFile damaged(const fs::path& path, KeychainStatus status, const char* why) {
    auto& files = damagedItemFilesLocked();
    if (std::find(files.begin(), files.end(), path) == files.end()) {
        files.push_back(path);
        keychainLog().error("keychain item {} is damaged: {}; it is kept as it is", path.filename().string(), why);
    }
    return {status, {}};
}

ItemFile readItemFile(const fs::path& path) {
    // O_NOFOLLOW makes open fail on a symbolic link, which is then reported as damaged. O_NONBLOCK
    // keeps open from waiting for a writer if the name belongs to a FIFO; the regular-file check
    // below then turns it away. O_CLOEXEC keeps the descriptor out of programs this process
    // starts.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return {keychainStatus::itemNotFound, {}};
        return damaged(path, keychainStatus::ioError, std::strerror(errno));
    }
    // Closes the descriptor on each of the returns below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Examines the open descriptor rather than the path, so the type and size belong to the very
    // file that is read, even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return damaged(path, keychainStatus::ioError, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return damaged(path, keychainStatus::ioError, "not a regular file");
    if (static_cast<std::uintmax_t>(st.st_size) > maxItemFileSize)
        return damaged(path, keychainStatus::decodeError, "too large");
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            // A signal arrived before any data was read. That is not damage, so the read is
            // repeated.
            if (errno == EINTR) continue;
            return damaged(path, keychainStatus::ioError, std::strerror(errno));
        }
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
        // The size from fstat is only a snapshot. Checking again here stops a file that grows
        // during the read; the text can pass the limit by at most one chunk of 4096 bytes.
        if (text.size() > maxItemFileSize) return damaged(path, keychainStatus::decodeError, "too large");
    }
    // The false turns exceptions off: text that does not parse gives a discarded value, which is
    // tested after the text has been wiped.
    json j = json::parse(text, nullptr, false);
    wipeSecret(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()));
    if (j.is_discarded() || !j.is_object()) return damaged(path, keychainStatus::decodeError, "does not parse");
    return {keychainStatus::success, std::move(j)};
}

// Gives an item only if the kind matches and service, account, label and data all decode. It does
// not compare the item with its file name; the callers do that, since they know which name they
// opened.
std::optional<GenericPasswordItem> parseGeneric(const json& j) {
    if (j.value("kind", "") != "generic-password") return std::nullopt;
    auto service = textFromHex(j, "service");
    auto account = textFromHex(j, "account");
    auto label = textFromHex(j, "label");
    auto data = bytesFromHex(j, "data");
    if (!service || !account || !label || !data) return std::nullopt;
    GenericPasswordItem item{*service, *account, *label, std::nullopt, *data, j.value("accessibility", "")};
    // The field is optional, so its absence is fine, but one that is there and does not decode
    // spoils the whole item. Dropping it quietly would lose it at the next update, which writes
    // the parsed item back.
    if (j.contains("generic")) {
        auto generic = bytesFromHex(j, "generic");
        if (!generic) return std::nullopt;
        item.generic = *generic;
    }
    return item;
}

// The inverse of parseGeneric; the two must change together. Service, account, label and data are
// hex because they may hold any bytes, and dump() throws on strings that are not valid UTF-8.
json genericToJSON(const GenericPasswordItem& item) {
    json j = {{"kind", "generic-password"},   {"service", toHex(item.service)}, {"account", toHex(item.account)},
              {"label", toHex(item.label)},   {"data", toHex(item.data)},       {"accessibility", item.accessibility}};
    if (item.generic) j["generic"] = toHex(*item.generic);
    return j;
}

// A key item as it is on disk. external holds the private key's bytes, so code that is done with a
// StoredKey passes it to wipeSecret, or a whole list to wipeKeys.
struct StoredKey {
    std::string itemID;
    std::string label;
    KeyBytes external;
    std::string accessibility;
    // Gives the creation order: addKey picks a number above all those stored, and allKeys sorts by
    // it.
    uint64_t sequence = 0;
};

// Label, key, id and sequence must all be there with the right type; a sequence of -1 or 2.0 is
// refused. Whether the key bytes form a P-256 key is left to the callers.
std::optional<StoredKey> parseKey(const json& j) {
    if (j.value("kind", "") != "key") return std::nullopt;
    auto label = textFromHex(j, "label");
    auto key = bytesFromHex(j, "key");
    if (!label || !key || !j.contains("id") || !j["id"].is_string() || !j.contains("sequence") ||
        !j["sequence"].is_number_unsigned())
        return std::nullopt;
    StoredKey out{j["id"].get<std::string>(), *label, *key, j.value("accessibility", ""),
                  j["sequence"].get<uint64_t>()};
    // writeKey builds a file name from the id, so an id that is not 32 lowercase hex digits must
    // not get past this point.
    if (!validKeyID(out.itemID)) return std::nullopt;
    return out;
}

// The file name depends on the id alone. Writing a key again under a new label, as relabelKeys
// does, therefore goes to the same file and keeps its sequence.
KeychainStatus writeKey(const fs::path& folder, const StoredKey& key) {
    json j = {{"kind", "key"},
              {"id", key.itemID},
              {"label", toHex(key.label)},
              {"key", toHex(key.external)},
              {"accessibility", key.accessibility},
              {"sequence", key.sequence}};
    std::string text = j.dump();
    KeychainStatus status = writeAtomically(folder / ("key-" + key.itemID + ".item"), text);
    // The text contains the private key in hex, so it is wiped whether or not the write succeeded.
    wipeSecret(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()));
    return status;
}

void wipeKeys(std::vector<StoredKey>& keys) {
    for (auto& k : keys) wipeSecret(k.external);
}

// Every key item in the folder, in creation order. A key file that cannot be read or parsed fails
// the whole listing: a caller that saw it as missing would mint a replacement identity.
KeychainStatus allKeys(const fs::path& folder, std::vector<StoredKey>& out) {
    out.clear();
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    // ec is tested first, so a folder that could not be opened skips the loop and reaches the
    // error branch below. The increment that takes ec reports a failure there instead of throwing.
    for (; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (!isKeyItemName(name)) continue;
        auto file = readItemFile(it->path());
        if (file.status == keychainStatus::itemNotFound) continue;  // deleted since it was listed
        if (file.status != keychainStatus::success) {
            // The order matters: after clear there would be no elements left for wipeKeys to
            // visit.
            wipeKeys(out);
            out.clear();
            return file.status;
        }
        auto key = parseKey(file.value);
        // The key bytes are decoded here as well, so a file that is sound JSON but holds no usable
        // key fails the listing like any other damaged one. The key at hand is not in out yet and
        // needs its own wipe.
        if (!key || !P256PrivateKey::fromExternalRepresentation(key->external)) {
            if (key) wipeSecret(key->external);
            wipeKeys(out);
            out.clear();
            damaged(it->path(), keychainStatus::decodeError, "not a key item");
            return keychainStatus::decodeError;
        }
        // An item copied under another item's name belongs to neither.
        if (name == "key-" + key->itemID + ".item") out.push_back(std::move(*key));
    }
    // The listing broke off part way. What was gathered is dropped, since a partial list would
    // look like missing keys.
    if (ec) {
        keychainLog().error("keychain folder {} cannot be listed: {}", folder.string(), ec.message());
        wipeKeys(out);
        out.clear();
        return keychainStatus::ioError;
    }
    // A directory is listed in no particular order. Equal sequences fall back to the id, so the
    // same files give the same order each time.
    std::sort(out.begin(), out.end(), [](const StoredKey& a, const StoredKey& b) {
        return a.sequence != b.sequence ? a.sequence < b.sequence : a.itemID < b.itemID;
    });
    return keychainStatus::success;
}

}  // namespace

// One mutex for all FileKeychain objects, so two of them on the same folder cannot interleave a
// read and the write that depends on it. It is not recursive: a method that holds it must not call
// another public method that takes it.
std::mutex& keychainProcessLock() {
    static std::mutex lock;
    return lock;
}

fs::path FileKeychain::defaultFolder() {
    return xdgBaseFolder("XDG_DATA_HOME", ".local/share") / "ferrovel" / "keychain";
}

FileKeychain::FileKeychain(fs::path folder) : folder_(std::move(folder)) {}

KeychainStatus FileKeychain::addGenericPassword(const GenericPasswordItem& item) {
    std::lock_guard lock(keychainProcessLock());
    if (auto s = ensureFolder(folder_); s != keychainStatus::success) return s;
    auto path = folder_ / itemFileName(item.service, item.account);
    struct stat st {};
    // Any entry under the name counts as a duplicate, even a damaged file or a symbolic link, so
    // adding never replaces an item that cannot be read.
    if (::lstat(path.c_str(), &st) == 0) return keychainStatus::duplicateItem;
    if (errno != ENOENT) return keychainStatus::ioError;
    return writeAtomically(path, genericToJSON(item).dump());
}

// Reads, changes and rewrites the item under a single hold of the lock, so no other thread's
// update in this process is lost. Service and account cannot change here, which is why the path
// stays right for the write.
KeychainStatus FileKeychain::updateGenericPassword(const std::string& service, const std::string& account,
                                                   const GenericPasswordUpdate& update) {
    std::lock_guard lock(keychainProcessLock());
    bool present = false;
    if (auto s = checkFolder(folder_, present); s != keychainStatus::success) return s;
    if (!present) return keychainStatus::itemNotFound;
    auto path = folder_ / itemFileName(service, account);
    auto file = readItemFile(path);
    if (file.status != keychainStatus::success) return file.status;
    auto item = parseGeneric(file.value);
    if (!item || item->service != service || item->account != account) {
        damaged(path, keychainStatus::decodeError, "not the item its name selects");
        return keychainStatus::decodeError;
    }
    // A field not set in the update keeps its stored value. The label has no counterpart here and
    // is carried over as it was.
    if (update.data) item->data = *update.data;
    if (update.accessibility) item->accessibility = *update.accessibility;
    if (update.generic) item->generic = *update.generic;
    return writeAtomically(path, genericToJSON(*item).dump());
}

// Gives account, label and generic but not the secret data, which callers fetch with
// readGenericPasswordData. A folder that does not exist gives success with an empty list.
KeychainResult<std::vector<GenericPasswordAttributes>> FileKeychain::listGenericPasswords(const std::string& service) {
    std::lock_guard lock(keychainProcessLock());
    std::vector<GenericPasswordAttributes> out;
    bool present = false;
    if (auto s = checkFolder(folder_, present); s != keychainStatus::success) return {s, {}};
    if (!present) return {keychainStatus::success, out};
    std::error_code ec;
    fs::directory_iterator it(folder_, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (!isGenericItemName(name)) continue;
        // Any damaged item fails the listing, whichever service it was for: its service cannot be
        // read, so it may be one of the caller's.
        auto file = readItemFile(it->path());
        // Another process may remove a file between the listing and the open, as the lock covers
        // this process only.
        if (file.status == keychainStatus::itemNotFound) continue;  // deleted since it was listed
        if (file.status != keychainStatus::success) return {file.status, {}};
        auto item = parseGeneric(file.value);
        if (!item) {
            damaged(it->path(), keychainStatus::decodeError, "not a generic-password item");
            return {keychainStatus::decodeError, {}};
        }
        // A file whose contents do not belong under its name is not an item of ours.
        if (item->service != service || name != itemFileName(item->service, item->account)) continue;
        out.push_back({item->account, item->label, item->generic});
    }
    if (ec) {
        keychainLog().error("keychain folder {} cannot be listed: {}", folder_.string(), ec.message());
        return {keychainStatus::ioError, {}};
    }
    // Sorting by account makes the result independent of the order in which the directory gives
    // its entries.
    std::sort(out.begin(), out.end(),
              [](const GenericPasswordAttributes& a, const GenericPasswordAttributes& b) { return a.account < b.account; });
    return {keychainStatus::success, out};
}

KeychainResult<KeyBytes> FileKeychain::readGenericPasswordData(const std::string& service, const std::string& account) {
    std::lock_guard lock(keychainProcessLock());
    bool present = false;
    if (auto s = checkFolder(folder_, present); s != keychainStatus::success) return {s, {}};
    if (!present) return {keychainStatus::itemNotFound, {}};
    auto path = folder_ / itemFileName(service, account);
    auto file = readItemFile(path);
    if (file.status != keychainStatus::success) return {file.status, {}};
    auto item = parseGeneric(file.value);
    // The file was chosen by digest, so its contents must name the same service and account. A
    // file copied under this name is reported as damaged rather than answered with another item's
    // data.
    if (!item || item->service != service || item->account != account) {
        damaged(path, keychainStatus::decodeError, "not the item its name selects");
        return {keychainStatus::decodeError, {}};
    }
    return {keychainStatus::success, item->data};
}

// Removes the file without opening it, so a damaged item can be deleted too. A symbolic link under
// the name is removed itself, not its target.
KeychainStatus FileKeychain::deleteGenericPassword(const std::string& service, const std::string& account) {
    std::lock_guard lock(keychainProcessLock());
    bool present = false;
    if (auto s = checkFolder(folder_, present); s != keychainStatus::success) return s;
    if (!present) return keychainStatus::itemNotFound;
    auto path = folder_ / itemFileName(service, account);
    if (::unlink(path.c_str()) == 0) return keychainStatus::success;
    return errno == ENOENT ? keychainStatus::itemNotFound : keychainStatus::ioError;
}

// Stores the key under a fresh random id and returns that id. Nothing checks for an equal label,
// so several keys may share one; findKeys then gives them in creation order.
KeychainResult<std::string> FileKeychain::addKey(const std::string& label, const P256PrivateKey& key,
                                                 const std::string& accessibility) {
    std::lock_guard lock(keychainProcessLock());
    if (auto s = ensureFolder(folder_); s != keychainStatus::success) return {s, {}};
    // 16 bytes become 32 hex digits, the length validKeyID demands.
    uint8_t rnd[16];
    try {
        secureRandomFill(rnd);
    } catch (const std::exception&) {
        return {keychainStatus::ioError, {}};
    }
    std::vector<StoredKey> keys;
    // The next sequence depends on the existing keys, so a single damaged key file stops new keys
    // from being added.
    if (auto s = allKeys(folder_, keys); s != keychainStatus::success) return {s, {}};
    uint64_t sequence = 0;
    // One more than the highest sequence in use: with 0, 1 and 4 stored the new key gets 5, and in
    // an empty folder it gets 0. Gaps left by removed files are not filled.
    for (const auto& k : keys) sequence = std::max(sequence, k.sequence + 1);
    wipeKeys(keys);
    StoredKey stored{toHex(rnd, sizeof rnd), label, key.externalRepresentation(), accessibility, sequence};
    KeychainStatus status = writeKey(folder_, stored);
    wipeSecret(stored.external);
    if (status != keychainStatus::success) return {status, {}};
    return {keychainStatus::success, stored.itemID};
}

// Narrows the process-wide list to files directly in this folder. It reads no files, so damage
// shows up here only after some operation has come across it.
std::vector<fs::path> FileKeychain::damagedItemFiles() {
    std::lock_guard lock(keychainProcessLock());
    std::vector<fs::path> mine;
    for (const fs::path& file : damagedItemFilesLocked())
        if (file.parent_path() == folder_)
            mine.push_back(file);
    return mine;
}

// A label that no key carries gives success with an empty list, whereas relabelKeys answers
// itemNotFound. Since allKeys reads the whole folder, a damaged key under a different label fails
// this call as well.
KeychainResult<std::vector<KeyItem>> FileKeychain::findKeys(const std::string& label) {
    std::lock_guard lock(keychainProcessLock());
    std::vector<KeyItem> out;
    bool present = false;
    if (auto s = checkFolder(folder_, present); s != keychainStatus::success) return {s, {}};
    if (!present) return {keychainStatus::success, out};
    std::vector<StoredKey> keys;
    if (auto s = allKeys(folder_, keys); s != keychainStatus::success) return {s, {}};
    KeychainStatus status = keychainStatus::success;
    for (auto& k : keys) {
        if (k.label == label) {
            if (auto key = P256PrivateKey::fromExternalRepresentation(k.external)) {
                out.push_back({k.itemID, k.label, *key});
            } else {
                damaged(folder_ / ("key-" + k.itemID + ".item"), keychainStatus::decodeError, "not a P-256 key");
                status = keychainStatus::decodeError;
            }
        }
    }
    // The found keys have been copied into out as key objects, so the raw bytes can go, on success
    // and on failure alike.
    wipeKeys(keys);
    if (status != keychainStatus::success) return {status, {}};
    return {keychainStatus::success, out};
}

KeychainStatus FileKeychain::relabelKeys(const std::string& from, const std::string& to) {
    std::lock_guard lock(keychainProcessLock());
    bool present = false;
    if (auto s = checkFolder(folder_, present); s != keychainStatus::success) return s;
    if (!present) return keychainStatus::itemNotFound;
    std::vector<StoredKey> keys;
    if (auto s = allKeys(folder_, keys); s != keychainStatus::success) return s;
    bool any = false;
    KeychainStatus result = keychainStatus::success;
    for (auto& k : keys) {
        if (k.label == from) {
            any = true;
            k.label = to;
            // A failed write does not stop the loop: the remaining keys are still tried and the
            // last failure is returned. After an error some keys may therefore carry the new label
            // and others the old one.
            if (auto s = writeKey(folder_, k); s != keychainStatus::success) result = s;
        }
    }
    wipeKeys(keys);
    if (!any) return keychainStatus::itemNotFound;
    return result;
}

KeychainResult<KeyBytes> FileKeychain::exportKey(const std::string& itemID) {
    std::lock_guard lock(keychainProcessLock());
    // Comes before any path is built, so text such as "../x" gives parameterError and never
    // becomes part of a file name.
    if (!validKeyID(itemID)) return {keychainStatus::parameterError, {}};
    bool present = false;
    if (auto s = checkFolder(folder_, present); s != keychainStatus::success) return {s, {}};
    if (!present) return {keychainStatus::itemNotFound, {}};
    auto path = folder_ / ("key-" + itemID + ".item");
    auto file = readItemFile(path);
    if (file.status != keychainStatus::success) return {file.status, {}};
    auto key = parseKey(file.value);
    // Besides parsing, the file must hold the id that was asked for and bytes that decode as a
    // P-256 key. What is returned is the stored representation, and from then on the caller holds
    // the private key.
    if (!key || key->itemID != itemID || !P256PrivateKey::fromExternalRepresentation(key->external)) {
        if (key) wipeSecret(key->external);
        damaged(path, keychainStatus::decodeError, "not the key its name selects");
        return {keychainStatus::decodeError, {}};
    }
    return {keychainStatus::success, key->external};
}

}  // namespace ferrovel::platform
