#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "FerrovelSecurityTransport/Identity/IdentityFactory.h"
#include "FerrovelSecurityTransport/Pins/PinRecords.h"

namespace ferrovel {

// The application's pin store: one signed keychain item per paired Mac, read once at creation.
// A pin counts when its signature verifies with this Mac's identity key, or when it is an older
// unsigned pin listed in the signed anchor; pins are migrated once from an older service. A removal
// the keychain could not carry out is recorded and honoured (and the delete retried) at every load.
class KeychainPinStore final : public PinStore {
public:
    using KeyProvider = std::function<std::shared_ptr<const PinRecordKey>()>;

    // Signs with the identity factory's key for signingIdentity (none: no key, pins stay unsigned).
    KeychainPinStore(std::string service, std::optional<std::string> legacyService,
                     std::optional<PinSigningIdentity> signingIdentity,
                     std::shared_ptr<platform::Keychain> keychain, IdentityFactory& factory);
    KeychainPinStore(std::string service, std::optional<std::string> legacyService, KeyProvider keyProvider,
                     std::shared_ptr<platform::Keychain> keychain);

    // The key provider over an identity factory.
    static KeyProvider identityKeyProvider(std::optional<PinSigningIdentity> identity, IdentityFactory& factory);
    // Where removals that could not be deleted yet are recorded.
    static std::string removalService(const std::string& service) { return service + ".removed"; }

    std::vector<PinnedPeer> load() override;
    std::optional<PinnedPeer> pinnedPeer(const std::string& machineID) override;
    std::optional<std::string> machineID(const TLSFingerprint& fingerprint) override;
    void add(const PinnedPeer& peer) override { addPersisting(peer); }
    bool addPersisting(const PinnedPeer& peer) override;
    PinRemoval remove(const std::string& machineID) override;

    bool requiresSignatures() const { return requiresSignatures_.load(); }

private:
    struct Record {
        std::string account;
        Bytes data;
        std::optional<Bytes> signature;
        PinnedPeer peer;
    };
    using Key = std::shared_ptr<const PinRecordKey>;

    void loadFromKeychain();
    bool honourRemovals();
    std::vector<PinnedPeer> resolve(const Key& key, bool retries);
    std::vector<PinnedPeer> signedLoad(const Key& key, const std::optional<Bytes>& anchorBody);
    std::vector<PinnedPeer> firstSigning(const Key& key, bool retries);

    std::string service_;
    std::optional<std::string> legacyService_;
    PinKeychain keychain_;
    KeyProvider keyProvider_;
    std::mutex cacheLock_;
    std::unordered_map<std::string, PinnedPeer> cache_;
    std::atomic<bool> requiresSignatures_{false};
    std::set<std::string> removed_;  // accounts with a recorded removal, read at load
};

}  // namespace ferrovel
