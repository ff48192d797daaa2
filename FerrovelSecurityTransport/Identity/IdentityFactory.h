#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"
#include "FerrovelSecurityTransport/Identity/TrustStoreError.h"
#include "platform/Network/Tls.h"
#include "platform/Security/Keychain.h"

namespace ferrovel {

// This Mac's TLS identity and the DER SubjectPublicKeyInfo its fingerprint is computed from.
struct SelfSignedIdentity {
    platform::TlsLocalIdentity identity;
    Bytes spkiDER;
};

// The certificate's pieces that vary per build, so tests can fix them.
namespace certificate {
// Seconds since 1970 as UTCTime (years 1950-2049) or GeneralizedTime, in DER.
Bytes encodeTime(int64_t unixSeconds);
// notBefore plus 20 calendar years in UTC (29 February becomes 28 February in a common year).
int64_t twentyYearsLater(int64_t unixSeconds);
// Makes 16 random bytes a positive serial: first byte masked with 0x7F, 0 or 1 raised to 1.
std::array<uint8_t, 16> adjustSerial(std::array<uint8_t, 16> random);
// The DER of a self-signed X.509 v3 certificate for the key, named by the label. Throws TrustStoreError.
Bytes build(const std::string& label, const platform::P256PrivateKey& key, int64_t startUnixSeconds,
            const std::array<uint8_t, 16>& serial);
}  // namespace certificate

// The identity key with whether it is an in-memory copy of the stored key.
struct IdentityKey {
    platform::P256PrivateKey key;
    bool detached = false;
};

// Finds or creates this Mac's long-lived identity key and wraps it in a fresh self-signed certificate.
class IdentityFactory {
public:
    // sleepNanos waits between key-creation attempts; generateKey makes a candidate key.
    explicit IdentityFactory(std::shared_ptr<platform::Keychain> keychain,
                             std::function<void(uint64_t)> sleepNanos = {},
                             std::function<platform::P256PrivateKey()> generateKey = {});

    // The key for the label (migrated from a legacy label, or created), wrapped in a new certificate.
    // Throws TrustStoreError.
    SelfSignedIdentity loadOrCreateSelfSigned(const std::string& label, const std::vector<std::string>& legacyLabels);
    // A certificate for the key starting now. Throws TrustStoreError.
    static SelfSignedIdentity makeSelfSigned(const std::string& label, const platform::P256PrivateKey& privateKey);
    static SelfSignedIdentity makeSelfSigned(const std::string& label, const platform::P256PrivateKey& privateKey,
                                             int64_t startUnixSeconds);
    // The identity key, the same object for a label for the life of this factory. Throws TrustStoreError.
    IdentityKey identityKey(const std::string& label, const std::vector<std::string>& legacyLabels);

private:
    std::optional<platform::KeyItem> findKey(const std::string& label, platform::KeychainStatus& status);
    platform::P256PrivateKey findOrCreateKey(const std::string& label, const std::vector<std::string>& legacyLabels,
                                             std::string& itemID);
    std::optional<platform::P256PrivateKey> detach(const std::string& itemID, const platform::P256PrivateKey& stored);

    std::shared_ptr<platform::Keychain> keychain_;
    std::function<void(uint64_t)> sleepNanos_;
    std::function<platform::P256PrivateKey()> generateKey_;
    std::mutex cacheLock_;
    std::mutex creationLock_;
    std::map<std::string, IdentityKey> cache_;
};

}  // namespace ferrovel
