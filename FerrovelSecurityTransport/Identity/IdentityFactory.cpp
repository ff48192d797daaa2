/*
 * Keeps one long-lived P-256 key per label in the keychain and wraps it in a newly built
 * self-signed certificate on request. A lookup goes through the cache, the current label, the
 * older labels and only then key creation; the key found is swapped for an in-memory copy when the
 * keychain lets it be exported. The certificate is assembled by hand from DER elements, signed,
 * then parsed back and checked against the key. Peers pin the key and not the certificate, so the
 * code prefers failing to silently changing keys.
 */
#include "FerrovelSecurityTransport/Identity/IdentityFactory.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "platform/CryptoKit/Crypto.h"
#include "platform/Log/Logger.h"

namespace ferrovel {
namespace {

const platform::Logger identityLog("app.ferrovel.net", "identity");

namespace ks = platform::keychainStatus;

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end. 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and doe
    // 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down: -1 gives
    // era -1, which keeps yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
    int64_t year;
    unsigned month, day, hour, minute, second;
};

Civil civilFromUnix(int64_t t) {
    int64_t days = t / 86400;
    int64_t rem = t % 86400;
    // Times before 1970 leave a negative remainder; -1 becomes day -1 with 86399 seconds, which is
    // 1969-12-31 23:59:59.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. The last day of an era, doe 146096, gives
    // (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would give 400, a year outside
    // the era.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March as 0. Day 306 gives mp 10, which is January, and the year below
    // then goes up by one to undo the March start.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
    return {y, m, d, static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60),
            static_cast<unsigned>(rem % 60)};
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

Bytes certificate::encodeTime(int64_t unixSeconds) {
    Civil c = civilFromUnix(unixSeconds);
    // X.509 requires the two-digit form through 2049 and the four-digit form from 2050, so a
    // certificate may carry one of each.
    if (c.year >= 1950 && c.year <= 2049) {
        auto s = fmt::format("{:02}{:02}{:02}{:02}{:02}{:02}Z", c.year % 100, c.month, c.day, c.hour, c.minute,
                             c.second);
        return der::element(0x17, {text(s)});
    }
    auto s = fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
    return der::element(0x18, {text(s)});
}

int64_t certificate::twentyYearsLater(int64_t unixSeconds) {
    Civil c = civilFromUnix(unixSeconds);
    int64_t year = c.year + 20;
    // GeneralizedTime holds four-digit years only: past that the calendar has no date for us.
    if (year > 9999) return unixSeconds;
    unsigned day = c.day;
    // Adding 20 to a leap year gives a multiple of four, so this applies only when landing on a
    // century that is not a leap year: 2080-02-29 becomes 2100-02-28, while 2024-02-29 becomes
    // 2044-02-29.
    if (c.month == 2 && day == 29 && !isLeap(year)) day = 28;
    return daysFromCivil(year, c.month, day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

std::array<uint8_t, 16> certificate::adjustSerial(std::array<uint8_t, 16> random) {
    // With the top bit clear and the first byte not zero, der::integer neither adds nor strips a
    // byte, so the serial stays 16 bytes long. For example, 0x80 is masked to 0x00 and raised to
    // 0x01.
    random[0] &= 0x7F;
    if (random[0] == 0 || random[0] == 1) random[0] = 1;
    return random;
}

// Each part is encoded before the element that encloses it, because a DER length precedes its
// content. A key that throws on export and one that returns an empty point are reported alike.
Bytes certificate::build(const std::string& label, const platform::P256PrivateKey& key, int64_t startUnixSeconds,
                         const std::array<uint8_t, 16>& serial) {
    Bytes point;
    try {
        point = key.publicKey().rawPoint();
    } catch (const std::exception&) {
        throw TrustStoreError(TrustStoreError::Kind::publicKeyExportFailed);
    }
    if (point.empty()) throw TrustStoreError(TrustStoreError::Kind::publicKeyExportFailed);
    Bytes spki = SPKI::der(point);

    // Version numbers start at zero in X.509, so the value 2 means v3.
    const Bytes two = {0x02};
    Bytes version = der::element(0xA0, {der::integer(two)});
    Bytes serialNumber = der::integer(serial);
    static const Bytes algorithm = {0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
    static const Bytes commonName = {0x06, 0x03, 0x55, 0x04, 0x03};
    Bytes name = der::element(
        0x30, {der::element(0x31, {der::element(0x30, {commonName, der::element(0x0C, {text(label)})})})});
    Bytes validity = der::element(
        0x30, {certificate::encodeTime(startUnixSeconds), certificate::encodeTime(twentyYearsLater(startUnixSeconds))});
    // The same name stands as issuer and as subject, which makes the certificate self-issued. The
    // algorithm here must equal the one beside the signature below.
    Bytes tbs = der::element(0x30, {version, serialNumber, algorithm, name, validity, name, spki});

    // The signature covers exactly these encoded bytes, so tbs has to go into the result
    // unchanged.
    auto signature = key.sign(tbs);
    if (!signature) throw TrustStoreError(TrustStoreError::Kind::signingFailed);
    const Bytes noUnusedBits = {0x00};
    return der::element(0x30, {tbs, algorithm, der::element(0x03, {noUnusedBits, *signature})});
}

IdentityFactory::IdentityFactory(std::shared_ptr<platform::Keychain> keychain, std::function<void(uint64_t)> sleepNanos,
                                 std::function<platform::P256PrivateKey()> generateKey)
    : keychain_(std::move(keychain)), sleepNanos_(std::move(sleepNanos)), generateKey_(std::move(generateKey)) {
    // An empty function means the default, so the members can be called later without a check.
    if (!sleepNanos_)
        sleepNanos_ = [](uint64_t n) { std::this_thread::sleep_for(std::chrono::nanoseconds(n)); };
    if (!generateKey_) generateKey_ = [] { return platform::P256PrivateKey::generate(); };
}

SelfSignedIdentity IdentityFactory::makeSelfSigned(const std::string& label, const platform::P256PrivateKey& privateKey) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return makeSelfSigned(label, privateKey, now.count());
}

SelfSignedIdentity IdentityFactory::makeSelfSigned(const std::string& label, const platform::P256PrivateKey& privateKey,
                                                   int64_t startUnixSeconds) {
    std::array<uint8_t, 16> random{};
    platform::secureRandomFill(random);
    Bytes der = certificate::build(label, privateKey, startUnixSeconds, certificate::adjustSerial(random));
    // Parsing the bytes back catches an encoding the platform does not accept before the identity
    // is handed out.
    auto cert = platform::X509Certificate::fromDER(der);
    if (!cert) throw TrustStoreError(TrustStoreError::Kind::certificateParseFailed);
    if (!cert->matches(privateKey)) throw TrustStoreError(TrustStoreError::Kind::identityCreationFailed, -25304);
    // The SPKI depends on the key alone, so a new certificate with another serial or start time
    // keeps the same fingerprint.
    return {platform::TlsLocalIdentity{privateKey, *cert}, SPKI::der(privateKey.publicKey().rawPoint())};
}

SelfSignedIdentity IdentityFactory::loadOrCreateSelfSigned(const std::string& label,
                                                           const std::vector<std::string>& legacyLabels) {
    return makeSelfSigned(label, identityKey(label, legacyLabels).key);
}

IdentityKey IdentityFactory::identityKey(const std::string& label, const std::vector<std::string>& legacyLabels) {
    // Held through the keychain work and the waits between attempts, so simultaneous first calls
    // end up with one key. This lock is taken before creationLock_; keep that order. A throw below
    // caches nothing, and the next call starts over.
    std::lock_guard cacheLock(cacheLock_);
    if (auto it = cache_.find(label); it != cache_.end()) return it->second;
    std::string itemID;
    platform::P256PrivateKey stored = findOrCreateKey(label, legacyLabels, itemID);
    IdentityKey result{stored, false};
    // If no copy can be made, the stored key is used with detached false, and that result is
    // cached too, so detaching is not tried again in this factory.
    if (auto copy = detach(itemID, stored)) result = IdentityKey{*copy, true};
    cache_.emplace(label, result);
    return result;
}

// An empty result has two meanings told apart by status: success means the search worked and found
// nothing, anything else means it failed. Callers must check it before concluding that there is no
// key.
std::optional<platform::KeyItem> IdentityFactory::findKey(const std::string& label, platform::KeychainStatus& status) {
    auto found = keychain_->findKeys(label);
    status = found.status;
    if (found.status != ks::success || found.value.empty()) return std::nullopt;
    if (found.value.size() > 1)
        identityLog.error("identity: {} keys share the identity label; using the first", found.value.size());
    return found.value.front();
}

platform::P256PrivateKey IdentityFactory::findOrCreateKey(const std::string& label,
                                                          const std::vector<std::string>& legacyLabels,
                                                          std::string& itemID) {
    std::lock_guard creationLock(creationLock_);
    platform::KeychainStatus status = ks::success;
    // A failed search does not stop the others, because a key found under a later label is still
    // usable. The failure only counts once all labels have come up empty.
    platform::KeychainStatus searchFailure = ks::success;
    if (auto key = findKey(label, status)) {
        itemID = key->itemID;
        return key->key;
    }
    if (status != ks::success) searchFailure = status;

    for (const auto& legacy : legacyLabels) {
        if (legacy == label) continue;
        auto old = findKey(legacy, status);
        if (!old) {
            if (status != ks::success) searchFailure = status;
            continue;
        }
        platform::KeychainStatus relabel = keychain_->relabelKeys(legacy, label);
        if (relabel == ks::success) {
            // Searched again under the new label so that the item ID and key returned are those of
            // the relabeled item.
            if (auto moved = findKey(label, status)) {
                identityLog.notice("identity key migrated from legacy keychain label");
                itemID = moved->itemID;
                return moved->key;
            }
        }
        // The key under the older label is this Mac's identity: peers have pinned its fingerprint.
        // Keep using it; the next start tries the relabel again.
        identityLog.error("identity key migration failed: OSStatus {}; using the key under its older label",
                                relabel == ks::success ? 0 : relabel);
        itemID = old->itemID;
        return old->key;
    }

    // A keychain that could not be searched may still hold the key; a new one would change this
    // Mac's fingerprint, so nothing is created until a search succeeds.
    if (searchFailure != ks::success) throw TrustStoreError(TrustStoreError::Kind::keychainUnavailable, searchFailure);

    int32_t code = ks::parameterError;
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Waits 20 ms before the second, third and fourth attempts, at most 60 ms in all. Each
        // attempt generates a new key.
        if (attempt > 0) sleepNanos_(20'000'000);
        try {
            auto key = generateKey_();
            auto added = keychain_->addKey(label, key, platform::accessibleAfterFirstUnlockThisDeviceOnly);
            if (added.status == ks::success) {
                itemID = added.value;
                return key;
            }
            code = added.status;
        } catch (const std::exception&) {
            // keeps the last recorded code
        }
    }
    // Carries the status of the last failed add, or parameterError if every attempt threw before
    // one was recorded.
    throw TrustStoreError(TrustStoreError::Kind::keyGenerationFailed, code);
}

// Exports the stored key, imports the bytes as a separate key and compares the public points.
// Failures the code detects on the way return nullopt, so the caller falls back to the stored key;
// only a mismatch throws.
std::optional<platform::P256PrivateKey> IdentityFactory::detach(const std::string& itemID,
                                                                const platform::P256PrivateKey& stored) {
    auto exported = keychain_->exportKey(itemID);
    if (exported.status != ks::success) {
        identityLog.error("identity key detach export failed; using legacy reference: code={}", exported.status);
        return std::nullopt;
    }
    // Wipes the exported private key on every way out from here, including the throw. It refers to
    // exported, so it must be declared after it in order to be destroyed first.
    struct Wipe {
        Bytes& b;
        ~Wipe() { platform::wipeSecret(b); }
    } wipe{exported.value};
    if (exported.value.empty()) return std::nullopt;
    auto copy = platform::P256PrivateKey::fromExternalRepresentation(exported.value);
    if (!copy) {
        identityLog.error("identity key detach import failed; using legacy reference: code={}", ks::parameterError);
        return std::nullopt;
    }
    Bytes storedPoint, copyPoint;
    try {
        storedPoint = stored.publicKey().rawPoint();
        copyPoint = copy->publicKey().rawPoint();
    } catch (const std::exception&) {
        identityLog.error("identity key detach: public-key copy failed; using legacy reference");
        return std::nullopt;
    }
    if (storedPoint.empty()) {
        identityLog.error("identity key detach: persistent public export failed; using legacy reference");
        return std::nullopt;
    }
    if (copyPoint.empty()) {
        identityLog.error("identity key detach: detached public export failed; using legacy reference");
        return std::nullopt;
    }
    // Falling back is not enough here: an identity whose copy has another public key would not
    // match the fingerprint peers have pinned.
    if (storedPoint != copyPoint) throw TrustStoreError(TrustStoreError::Kind::detachedKeyMismatch);
    return copy;
}

}  // namespace ferrovel
