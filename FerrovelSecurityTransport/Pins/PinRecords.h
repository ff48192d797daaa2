#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"
#include "platform/Security/Keychain.h"

namespace ferrovel {

// Which identity key signs a store's pins: its label and the older labels it is migrated from.
struct PinSigningIdentity {
    std::string label;
    std::vector<std::string> legacyLabels;
    bool operator==(const PinSigningIdentity&) const = default;
};

// Signs and verifies pin records and anchors (ECDSA P-256 with SHA-256, DER signatures).
class PinRecordKey {
public:
    virtual ~PinRecordKey() = default;
    virtual std::optional<Bytes> sign(ByteView message) const = 0;
    virtual bool verify(ByteView signature, ByteView message) const = 0;
};

class P256PinRecordKey final : public PinRecordKey {
public:
    explicit P256PinRecordKey(platform::P256PrivateKey privateKey)
        : privateKey_(std::move(privateKey)), publicKey_(privateKey_.publicKey()) {}
    std::optional<Bytes> sign(ByteView message) const override { return privateKey_.sign(message); }
    bool verify(ByteView signature, ByteView message) const override { return publicKey_.verify(signature, message); }

private:
    platform::P256PrivateKey privateKey_;
    platform::P256PublicKey publicKey_;
};

// One pin item as a listing returns it.
struct PinKeychainItem {
    std::string account;
    std::optional<Bytes> signature;  // the item's generic attribute
    bool operator==(const PinKeychainItem&) const = default;
};

// The generic-password operations pin stores use, over a keychain.
class PinKeychain {
public:
    explicit PinKeychain(std::shared_ptr<platform::Keychain> keychain) : keychain_(std::move(keychain)) {}
    platform::KeychainResult<std::vector<PinKeychainItem>> list(const std::string& service) const;
    std::optional<Bytes> readData(const std::string& service, const std::string& account) const;
    // Changes only what is given; with neither, does nothing and succeeds.
    platform::KeychainStatus update(const std::string& service, const std::string& account,
                                    const std::optional<Bytes>& data, const std::optional<Bytes>& signature) const;
    platform::KeychainStatus add(const std::string& service, const std::string& account, const Bytes& data,
                                 const std::optional<Bytes>& signature) const;
    platform::KeychainStatus remove(const std::string& service, const std::string& account) const;

private:
    std::shared_ptr<platform::Keychain> keychain_;
};

// The byte forms of pin items, their signatures and the signature anchor.
namespace pinrecord {
inline constexpr const char* recordDomain = "ferrovel.pin-record.v1";
inline constexpr const char* anchorDomain = "ferrovel.pin-anchor.v1";
inline constexpr const char* anchorAccount = "anchor";

std::string anchorService(const std::string& service);
// machine ID, 0x00, device name without NULs, 0x00, the 32 fingerprint bytes.
Bytes recordData(const PinnedPeer& peer);
// The pin an item's data describes, or nothing; logs when the data names another Mac than the account.
std::optional<PinnedPeer> parseItem(const std::string& account, ByteView data);
Bytes recordMessage(const std::string& service, const std::string& account, ByteView data);
Bytes anchorMessage(const std::string& service, ByteView body);
// SHA-256 of the record message.
Bytes pendingDigest(const std::string& service, const std::string& account, ByteView data);
// 9 to 73 bytes, 0x01 then a DER sequence.
bool hasSignatureShape(const std::optional<Bytes>& attribute);
bool signatureVerifies(const PinRecordKey& key, const std::string& service, const std::string& account,
                       ByteView data, const Bytes& attribute);
// 0x01, the signature's length L, the signature, then the body: the parts when the shape holds.
struct AnchorEnvelope {
    Bytes signature;
    Bytes body;
};
std::optional<AnchorEnvelope> parseEnvelope(const std::optional<Bytes>& attribute);
Bytes buildEnvelope(ByteView signature, ByteView body);
// The body of the first anchor item that verifies, or nothing.
std::optional<Bytes> verifiedAnchorBody(const PinRecordKey& key, const std::string& service,
                                        const std::vector<PinKeychainItem>& anchorItems);
// Sorted, concatenated digests.
Bytes anchorBody(std::vector<Bytes> digests);
}  // namespace pinrecord

// The single-item writes of one store's service.
struct PinItemWriter {
    const PinKeychain& keychain;
    std::string service;

    // Signs an existing item where it stands (data untouched).
    bool signExisting(const PinRecordKey& key, const std::string& account, ByteView data) const;
    // Rewrites the anchor's body, when it changed.
    void updateAnchor(const PinRecordKey& key, ByteView oldBody, ByteView newBody) const;
    // Update, or add when absent, retrying once when the add races another writer.
    bool upsert(const std::string& account, const Bytes& data, const std::optional<Bytes>& signature) const;
    // Deletes an item in a service; an absent one is fine. Gives whether it is gone.
    bool remove(const std::string& inService, const std::string& account) const;
};

}  // namespace ferrovel
