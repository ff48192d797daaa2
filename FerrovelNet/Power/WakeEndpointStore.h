#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Arrangement/ArrangementProfile.h"
#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Arrangement/WireDisplay.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"
#include "platform/Foundation/Clock.h"
#include "platform/Security/Keychain.h"

namespace ferrovel {

// Where the wake endpoint records live: one opaque blob per peer machine ID.
class WakeEndpointPersisting {
public:
    virtual ~WakeEndpointPersisting() = default;
    virtual std::optional<Bytes> load(const std::string& machineID) = 0;
    // True when the bytes were stored.
    virtual bool save(const Bytes& record, const std::string& machineID) = 0;
    // Removing a missing record is not an error.
    virtual void remove(const std::string& machineID) = 0;
};

// Records in memory for the life of the object (the login-window agent's store).
class InMemoryWakeEndpointPersistence final : public WakeEndpointPersisting {
public:
    std::optional<Bytes> load(const std::string& machineID) override;
    bool save(const Bytes& record, const std::string& machineID) override;  // always true
    void remove(const std::string& machineID) override;

private:
    std::mutex lock_;
    std::map<std::string, Bytes> storage_;
};

// One generic-password keychain item per peer (service, account = machine ID) holding the record.
class KeychainWakeEndpointPersistence final : public WakeEndpointPersisting {
public:
    // The service name the app uses.
    static constexpr const char* defaultService = "dev.torvek.ferrovel.wakeendpoints";

    KeychainWakeEndpointPersistence(std::shared_ptr<platform::Keychain> keychain, std::string service);
    // Absent when there is no item; other failures are logged and read as absent.
    std::optional<Bytes> load(const std::string& machineID) override;
    // Updates the item, adds it when there is none, and updates again if another writer added it in
    // between. Failures are logged with their status and answer false.
    bool save(const Bytes& record, const std::string& machineID) override;
    void remove(const std::string& machineID) override;

private:
    std::shared_ptr<platform::Keychain> keychain_;
    std::string service_;
    std::mutex persistenceLock_;
};

// A peer's wake endpoints as last published by its current identity.
struct StoredWakeEndpoints {
    std::vector<WireWakeEndpoint> endpoints;  // in the order stored
    ProfileInstant lastConfirmedAt;           // when the peer last sent this list
    bool isStale = false;                     // confirmed 14 days ago or more
    bool operator==(const StoredWakeEndpoints&) const = default;
};

// Per peer machine ID, the last endpoint list with the fingerprint of the identity that sent it and
// when. Always answers for the caller's current pin: a list recorded under another fingerprint is
// discarded, never returned. Each machine ID is read from persistence at most once per store.
class WakeEndpointStore {
public:
    static constexpr double staleAfterSeconds = 1'209'600;  // 14 days

    using Now = std::function<ProfileInstant()>;
    WakeEndpointStore(std::shared_ptr<WakeEndpointPersisting> persistence, Now now);
    // The app's store: the keychain under the default service, wall time from the clock.
    static std::shared_ptr<WakeEndpointStore> keychainBacked(std::shared_ptr<platform::Keychain> keychain,
                                                             std::shared_ptr<platform::Clock> clock);

    // The endpoints the pinned identity last sent, or none.
    std::optional<StoredWakeEndpoints> value(const PinnedPeer& pin);
    // Stores the list for the pinned identity, refreshing its confirmation time, every call.
    void replace(const PinnedPeer& pin, const std::vector<WireWakeEndpoint>& endpoints);
    // Forgets everything stored for the machine.
    void revoke(const std::string& machineID);

    // The record's JSON bytes, and the record read back under the machine ID it was looked up as;
    // none when any reading rule fails.
    struct Record {
        Bytes fingerprint;
        std::vector<WireWakeEndpoint> endpoints;
        ProfileInstant lastConfirmedAt;
    };
    static std::optional<Bytes> encodeRecord(const std::string& machineID, const Record& record);
    static std::optional<Record> decodeRecord(ByteView bytes, const std::string& machineID);

private:
    // present with a record, or absent (nothing usable stored).
    using CacheState = std::optional<Record>;
    const CacheState& resolve(const std::string& machineID);

    std::shared_ptr<WakeEndpointPersisting> persistence_;
    Now now_;
    std::mutex lock_;
    std::map<std::string, CacheState> cache_;
};

}  // namespace ferrovel
