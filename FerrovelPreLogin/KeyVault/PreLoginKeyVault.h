#pragma once
// The login-window key: the private key behind the TLS identity the login-window agent presents to
// the allowed Macs before anyone has logged in. The daemon creates it on the first enrolment and
// keeps it in the root-only "login-key.json"; the agent only reads it. Its fingerprint is what the
// allowed Macs pin for this Mac at the login window.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "FerrovelCore/Bytes.h"
#include "FerrovelPreLogin/Enrollment/PreLoginEnrollment.h"
#include "FerrovelPreLogin/Store/PreLoginStore.h"
#include "FerrovelPreLogin/Wire/PreLoginWire.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"
#include "platform/Foundation/Clock.h"
#include "platform/Security/P256.h"

namespace ferrovel {

class PreLoginKeyVault {
public:
    // Where the private key lives. Only `file` is ever made; the others are recognised and refused.
    enum class Kind { file, secureEnclave, sealed };
    static std::string_view rawValue(Kind kind);
    static std::optional<Kind> kindFromRaw(std::string_view raw);

    // Why a stored key cannot be used. The texts never carry key bytes.
    class VaultError : public std::runtime_error {
    public:
        enum class Case { rebuiltKeyDiffers, keyRebuildFailed, malformed, unsupportedKind };
        explicit VaultError(Case which);
        Case which() const { return which_; }

    private:
        Case which_;
    };

    // The record of "login-key.json".
    struct Stored {
        Kind kind = Kind::file;
        Bytes publicKey;               // the P-256 point 04 || X || Y, 65 bytes
        std::optional<Bytes> fileKey;  // the raw private scalar, 32 bytes, for `file`
        double created = 0;            // seconds since 1970
        bool operator==(const Stored&) const = default;

        // SHA-256 of the SubjectPublicKeyInfo of publicKey: what peers pin.
        TLSFingerprint fingerprint() const;

        // {"kind", "publicKey" and "fileKey" in Base64, "created"}. It holds the private key: it is
        // for the root-only key file alone.
        nlohmann::json toJSON() const;
        static Stored fromJSON(const PreLoginWire::Node& node);  // throws PreLoginWire::DecodeError
    };

    // A new key of kind `file`, rebuilt and checked by a signature; nothing is written. Throws the
    // rebuild's errors, or VaultError(rebuiltKeyDiffers) when the check fails.
    static Stored create(const platform::Clock& clock);
    // The stored record, or none for a missing, untrusted or undecodable file. The key is not
    // checked. Never throws.
    static std::optional<Stored> load(const PreLoginStore& store);
    // A usable record: the stored one when its key rebuilds, else a new key written over the file.
    // Takes PreLoginWriteLock for the whole run. Throws creation and write errors.
    static Stored loadOrCreate(const PreLoginStore& store, const platform::Clock& clock);
    // The same for a caller that already holds PreLoginWriteLock.
    static Stored loadOrCreate(const PreLoginStore& store, const platform::Clock& clock,
                               const PreLoginWriteLock& held);
    // The in-memory key object of a record. Throws VaultError(unsupportedKind), VaultError(malformed),
    // platform::CryptoError for bytes that are not a P-256 scalar, VaultError(keyRebuildFailed) and
    // VaultError(rebuiltKeyDiffers), checked in that order.
    static platform::P256PrivateKey rebuildPrivateKey(const Stored& stored);
    // A self-signed TLS identity for the record's key. Throws the rebuild's errors and those of
    // IdentityFactory::makeSelfSigned.
    static PreLoginEnrollment::Identity identity(const Stored& from, const std::string& label);
};

}  // namespace ferrovel
