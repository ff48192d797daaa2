#include "FerrovelNet/Power/WakeEndpointStore.h"

#include <nlohmann/json.hpp>

#include "FerrovelCore/Codec/WireError.h"
#include "FerrovelCore/Support/JSONBytes.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

namespace {

constexpr size_t fingerprintLength = 32;

const platform::Logger& log() {
    static const platform::Logger logger("app.ferrovel.net", "wakeendpoints");
    return logger;
}

}  // namespace

// MARK: In memory

std::optional<Bytes> InMemoryWakeEndpointPersistence::load(const std::string& machineID) {
    std::lock_guard guard(lock_);
    auto found = storage_.find(machineID);
    if (found == storage_.end())
        return std::nullopt;
    return found->second;
}

bool InMemoryWakeEndpointPersistence::save(const Bytes& record, const std::string& machineID) {
    std::lock_guard guard(lock_);
    storage_[machineID] = record;
    return true;
}

void InMemoryWakeEndpointPersistence::remove(const std::string& machineID) {
    std::lock_guard guard(lock_);
    storage_.erase(machineID);
}

// MARK: Keychain

KeychainWakeEndpointPersistence::KeychainWakeEndpointPersistence(std::shared_ptr<platform::Keychain> keychain,
                                                                 std::string service)
    : keychain_(std::move(keychain)), service_(std::move(service)) {}

// Each operation holds the persistence lock around its keychain calls only; what it logs is logged
// after the lock is let go.

std::optional<Bytes> KeychainWakeEndpointPersistence::load(const std::string& machineID) {
    platform::KeychainResult<platform::KeyBytes> result;
    {
        std::lock_guard guard(persistenceLock_);
        result = keychain_->readGenericPasswordData(service_, machineID);
    }
    if (result.status == platform::keychainStatus::itemNotFound)
        return std::nullopt;
    if (result.status != platform::keychainStatus::success) {
        log().error("wake endpoint load failed: OSStatus {}", result.status);
        return std::nullopt;
    }
    return Bytes(result.value.begin(), result.value.end());
}

bool KeychainWakeEndpointPersistence::save(const Bytes& record, const std::string& machineID) {
    const platform::GenericPasswordUpdate update{platform::KeyBytes(record.begin(), record.end()),
                                                 platform::accessibleAfterFirstUnlockThisDeviceOnly,
                                                 std::nullopt};
    const char* failure = nullptr;
    platform::KeychainStatus status = platform::keychainStatus::success;
    {
        std::lock_guard guard(persistenceLock_);
        status = keychain_->updateGenericPassword(service_, machineID, update);
        if (status == platform::keychainStatus::itemNotFound) {
            platform::GenericPasswordItem item;
            item.service = service_;
            item.account = machineID;
            item.data = platform::KeyBytes(record.begin(), record.end());
            item.accessibility = platform::accessibleAfterFirstUnlockThisDeviceOnly;
            status = keychain_->addGenericPassword(item);
            if (status == platform::keychainStatus::duplicateItem) {
                // Another writer made the item in between: update it after all.
                status = keychain_->updateGenericPassword(service_, machineID, update);
                if (status != platform::keychainStatus::success)
                    failure = "wake endpoint duplicate retry failed";
            } else if (status != platform::keychainStatus::success) {
                failure = "wake endpoint add failed";
            }
        } else if (status != platform::keychainStatus::success) {
            failure = "wake endpoint update failed";
        }
    }
    if (failure == nullptr)
        return true;
    log().error("{}: OSStatus {}", failure, status);
    return false;
}

void KeychainWakeEndpointPersistence::remove(const std::string& machineID) {
    platform::KeychainStatus status;
    {
        std::lock_guard guard(persistenceLock_);
        status = keychain_->deleteGenericPassword(service_, machineID);
    }
    if (status != platform::keychainStatus::success && status != platform::keychainStatus::itemNotFound) {
        log().error("wake endpoint delete failed: OSStatus {}", status);
    }
}

// MARK: Store

WakeEndpointStore::WakeEndpointStore(std::shared_ptr<WakeEndpointPersisting> persistence, Now now)
    : persistence_(std::move(persistence)), now_(std::move(now)) {}

std::shared_ptr<WakeEndpointStore> WakeEndpointStore::keychainBacked(
    std::shared_ptr<platform::Keychain> keychain, std::shared_ptr<platform::Clock> clock) {
    auto persistence = std::make_shared<KeychainWakeEndpointPersistence>(
        std::move(keychain), KeychainWakeEndpointPersistence::defaultService);
    return std::make_shared<WakeEndpointStore>(
        std::move(persistence), [clock] { return ProfileInstant::fromUnixMs(clock->wallClockMs()); });
}

std::optional<Bytes> WakeEndpointStore::encodeRecord(const std::string& machineID, const Record& record) {
    nlohmann::json endpoints = nlohmann::json::array();
    for (const WireWakeEndpoint& endpoint : record.endpoints) {
        endpoints.push_back(
            {{"mac", jsonByteArray(endpoint.mac())}, {"kind", static_cast<int>(endpoint.kind())}});
    }
    const nlohmann::json json = {{"version", 1},
                                 {"machineID", machineID},
                                 {"fingerprint", jsonByteArray(record.fingerprint)},
                                 {"endpoints", std::move(endpoints)},
                                 {"lastConfirmedAt", record.lastConfirmedAt.secondsSinceReferenceDate}};
    try {
        const std::string text = json.dump();
        return Bytes(text.begin(), text.end());
    } catch (const nlohmann::json::exception&) {
        // A machine ID that is not UTF-8 cannot be written as JSON.
        return std::nullopt;
    }
}

std::optional<WakeEndpointStore::Record> WakeEndpointStore::decodeRecord(ByteView bytes,
                                                                         const std::string& machineID) {
    const nlohmann::json json = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    const auto field = [&](const char* key) -> const nlohmann::json* {
        auto found = json.find(key);
        return found == json.end() ? nullptr : &*found;
    };
    const auto* version = field("version");
    const auto* id = field("machineID");
    const auto* fingerprint = field("fingerprint");
    const auto* endpoints = field("endpoints");
    const auto* confirmed = field("lastConfirmedAt");
    if (!version || !version->is_number_integer() || version->get<int64_t>() != 1)
        return std::nullopt;
    if (!id || !id->is_string() || id->get<std::string>() != machineID)
        return std::nullopt;
    if (!confirmed || !confirmed->is_number())
        return std::nullopt;
    if (!endpoints || !endpoints->is_array() || endpoints->size() > WireWakeEndpoint::maximumListCount) {
        return std::nullopt;
    }
    Record record;
    auto fingerprintBytes = fingerprint ? bytesFromJSONArray(*fingerprint) : std::nullopt;
    if (!fingerprintBytes || fingerprintBytes->size() != fingerprintLength)
        return std::nullopt;
    record.fingerprint = std::move(*fingerprintBytes);
    for (const auto& element : *endpoints) {
        if (!element.is_object())
            return std::nullopt;
        auto mac = element.contains("mac") ? bytesFromJSONArray(element["mac"]) : std::nullopt;
        if (!mac || !element.contains("kind") || !element["kind"].is_number_integer())
            return std::nullopt;
        const auto rawKind = element["kind"].get<int64_t>();
        const auto kind = rawKind >= 0 && rawKind <= 255
                              ? WakeInterfaceKindFromRaw(static_cast<uint8_t>(rawKind))
                              : std::nullopt;
        if (!kind)
            return std::nullopt;
        try {
            record.endpoints.emplace_back(*mac, *kind);
        } catch (const WireError&) {
            return std::nullopt;
        }
    }
    record.lastConfirmedAt = ProfileInstant{confirmed->get<double>()};
    return record;
}

const WakeEndpointStore::CacheState& WakeEndpointStore::resolve(const std::string& machineID) {
    auto found = cache_.find(machineID);
    if (found != cache_.end())
        return found->second;
    CacheState state;
    if (auto bytes = persistence_->load(machineID)) {
        state = decodeRecord(*bytes, machineID);
        // A record that breaks any reading rule is deleted, not kept around.
        if (!state)
            persistence_->remove(machineID);
    }
    return cache_.emplace(machineID, std::move(state)).first->second;
}

std::optional<StoredWakeEndpoints> WakeEndpointStore::value(const PinnedPeer& pin) {
    if (pin.fingerprint.bytes.size() != fingerprintLength)
        return std::nullopt;
    std::lock_guard guard(lock_);
    const CacheState& state = resolve(pin.machineID);
    if (!state)
        return std::nullopt;
    if (state->fingerprint != pin.fingerprint.bytes) {
        // Re-paired with a new identity: what the old one published is gone for good.
        cache_[pin.machineID] = std::nullopt;
        persistence_->remove(pin.machineID);
        return std::nullopt;
    }
    const ProfileInstant now = now_();
    return StoredWakeEndpoints{
        state->endpoints, state->lastConfirmedAt,
        now.secondsSinceReferenceDate - state->lastConfirmedAt.secondsSinceReferenceDate >=
            staleAfterSeconds};
}

void WakeEndpointStore::replace(const PinnedPeer& pin, const std::vector<WireWakeEndpoint>& endpoints) {
    if (pin.fingerprint.bytes.size() != fingerprintLength)
        return;
    std::lock_guard guard(lock_);
    Record record{pin.fingerprint.bytes, endpoints, now_()};
    const std::optional<Bytes> bytes = encodeRecord(pin.machineID, record);
    if (!bytes)
        return;
    if (persistence_->save(*bytes, pin.machineID))
        cache_[pin.machineID] = std::move(record);
}

void WakeEndpointStore::revoke(const std::string& machineID) {
    std::lock_guard guard(lock_);
    cache_[machineID] = std::nullopt;
    persistence_->remove(machineID);
}

}  // namespace ferrovel
