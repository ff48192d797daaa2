/*
 * Loads pins from the keychain once, at construction, decides which of them to trust, and then
 * answers lookups from an in-memory cache. The load first applies recorded removals, then resolve
 * looks for the signed anchor: with one, signedLoad takes signed pins and those the anchor lists;
 * without one, firstSigning migrates old pins, writes the anchor and signs them. Keychain work and
 * removed_ are guarded by the process-wide pin lock, the cache by cacheLock_. Where both are held,
 * the pin lock is taken first.
 */
#include "FerrovelSecurityTransport/Pins/KeychainPinStore.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/Log/Logger.h"

namespace ferrovel {
namespace {

namespace ks = platform::keychainStatus;

// Serialises the keychain reads and writes of every pin store in the process.
std::mutex& pinLock() {
    // Not recursive: resolve, signedLoad and firstSigning run with it already held and must not
    // take it again, nor may a key provider call back into a method that does.
    static std::mutex lock;
    return lock;
}

const platform::Logger pinLog("app.ferrovel.net", "pinstore");

void logError(const std::string& m) { pinLog.write(platform::LogLevel::error, m); }
void logDefault(const std::string& m) { pinLog.write(platform::LogLevel::notice, m); }

Bytes anchorData() { return Bytes(pinrecord::anchorDomain, pinrecord::anchorDomain + 22); }

// Strikes off one matching entry, so that one digest in the anchor vouches for one item only.
bool takeDigest(std::vector<Bytes>& pending, const Bytes& digest) {
    auto it = std::find(pending.begin(), pending.end(), digest);
    if (it == pending.end()) return false;
    pending.erase(it);
    return true;
}

}  // namespace

KeychainPinStore::KeychainPinStore(std::string service, std::optional<std::string> legacyService,
                                   std::optional<PinSigningIdentity> signingIdentity,
                                   std::shared_ptr<platform::Keychain> keychain, IdentityFactory& factory)
    : KeychainPinStore(std::move(service), std::move(legacyService),
                       identityKeyProvider(std::move(signingIdentity), factory), std::move(keychain)) {}

KeychainPinStore::KeychainPinStore(std::string service, std::optional<std::string> legacyService,
                                   KeyProvider keyProvider, std::shared_ptr<platform::Keychain> keychain)
    : service_(std::move(service)),
      legacyService_(std::move(legacyService)),
      keychain_(std::move(keychain)),
      keyProvider_(std::move(keyProvider)) {
    // Must come last, since the load uses every member set above. A keychain that cannot be read
    // shows up as an empty cache.
    loadFromKeychain();
}

KeychainPinStore::KeyProvider KeychainPinStore::identityKeyProvider(std::optional<PinSigningIdentity> identity,
                                                                    IdentityFactory& factory) {
    // The factory is captured by reference and must outlive each store that holds this provider.
    // The key is looked up anew at every call, so one that is out of reach at load may still be
    // found for a later addPersisting. A failed lookup becomes null, which callers treat as "no
    // key now".
    return [identity = std::move(identity), &factory]() -> std::shared_ptr<const PinRecordKey> {
        if (!identity) return nullptr;
        try {
            return std::make_shared<P256PinRecordKey>(factory.identityKey(identity->label, identity->legacyLabels).key);
        } catch (const std::exception&) {
            return nullptr;
        }
    };
}

void KeychainPinStore::loadFromKeychain() {
    std::vector<PinnedPeer> pins;
    {
        std::lock_guard lock(pinLock());
        Key key = keyProvider_ ? keyProvider_() : nullptr;
        // Removals go first because resolve skips the accounts they put in removed_. The true lets
        // firstSigning start over once if an anchor appears while it works.
        if (honourRemovals()) pins = resolve(key, true);
    }
    std::unordered_map<std::string, PinnedPeer> cache;
    for (auto& pin : pins) {
        if (!cache.emplace(pin.machineID, pin).second)
            logError("pinstore found two pins for one Mac; keeping the first");
    }
    // Taken only after the pin lock is released. Lookups need this lock alone, so they do not wait
    // for keychain calls.
    std::lock_guard lock(cacheLock_);
    cache_ = std::move(cache);
}

// Retries the deletes of pins whose removal was recorded; their accounts stay out of this load.
// False when the records cannot be read: then no pin is trusted, since one of them may be revoked.
bool KeychainPinStore::honourRemovals() {
    const std::string removals = removalService(service_);
    auto listed = keychain_.list(removals);
    if (listed.status != ks::success) {
        logError(fmt::format("pinstore could not read its removal records: OSStatus {}; loading no pins", listed.status));
        return false;
    }
    PinItemWriter writer{keychain_, service_};
    for (const auto& item : listed.value) {
        // Noted before the delete is tried, so the pin stays out of this load whether or not the
        // delete works.
        removed_.insert(item.account);
        bool gone = writer.remove(service_, item.account);
        // The call stands left of && so that the legacy copy is deleted even when the first delete
        // failed. The removal record goes only once both copies are gone.
        if (legacyService_) gone = writer.remove(*legacyService_, item.account) && gone;
        if (gone) keychain_.remove(removals, item.account);
    }
    return true;
}

// Chooses the trust rule from the anchor's state. No anchor means pins may still be unsigned, and
// firstSigning handles them; an anchor that cannot be read or verified leaves only pins with a
// valid signature; a verified one also admits the unsigned pins it lists.
std::vector<PinnedPeer> KeychainPinStore::resolve(const Key& key, bool retries) {
    auto anchors = keychain_.list(pinrecord::anchorService(service_));
    if (anchors.status != ks::success) {
        logError(fmt::format("pinstore could not read its signature anchor: OSStatus {}; trusting signed pins only",
                             anchors.status));
        // A failed read is not the same as an absent anchor: falling through to firstSigning here
        // would accept unsigned pins that an existing anchor may not list.
        requiresSignatures_ = true;
        return signedLoad(key, std::nullopt);
    }
    if (anchors.value.empty()) return firstSigning(key, retries);
    requiresSignatures_ = true;
    if (!key) return signedLoad(nullptr, std::nullopt);
    auto body = pinrecord::verifiedAnchorBody(*key, service_, anchors.value);
    if (!body) logError("pinstore signature anchor does not verify; adopting no unsigned pin");
    return signedLoad(key, body);
}

std::vector<PinnedPeer> KeychainPinStore::signedLoad(const Key& key, const std::optional<Bytes>& anchorBody) {
    if (!key) {
        logError("pinstore cannot reach this Mac's identity key; no pin can be verified at this launch");
        return {};
    }
    auto listed = keychain_.list(service_);
    if (listed.status != ks::success) {
        logError(fmt::format("pinstore load(list) failed: OSStatus {}", listed.status));
        return {};
    }
    std::vector<Bytes> pending;
    // Cuts the body into 32-byte digests: 96 bytes give three, starting at 0, 32 and 64. Without a
    // verified body the list stays empty and every unsigned item is ignored.
    if (anchorBody)
        for (size_t at = 0; at + 32 <= anchorBody->size(); at += 32)
            pending.emplace_back(anchorBody->begin() + static_cast<std::ptrdiff_t>(at),
                                 anchorBody->begin() + static_cast<std::ptrdiff_t>(at + 32));
    const bool hadPending = !pending.empty();
    long ignored = 0;
    std::vector<PinnedPeer> adopted;
    std::vector<PinKeychainItem> unsignedItems;
    for (const auto& item : listed.value) {
        if (removed_.count(item.account)) continue;
        // Only items without a well-formed signature may fall back on the anchor. One that has the
        // right shape but fails to verify is dropped below, even if its digest is listed.
        if (!pinrecord::hasSignatureShape(item.signature)) {
            unsignedItems.push_back(item);
            continue;
        }
        auto data = keychain_.readData(service_, item.account);
        auto peer = data ? pinrecord::parseItem(item.account, *data) : std::nullopt;
        if (!peer || !pinrecord::signatureVerifies(*key, service_, item.account, *data, *item.signature)) {
            ++ignored;
            continue;
        }
        // A pin may be signed while the anchor still lists it, when an earlier anchor update did
        // not go through. Its entry is used up here, before the unsigned items get their turn.
        takeDigest(pending, pinrecord::pendingDigest(service_, item.account, *data));
        adopted.push_back(*peer);
    }
    PinItemWriter writer{keychain_, service_};
    std::vector<Bytes> stillPending;
    for (const auto& item : unsignedItems) {
        if (pending.empty()) {
            ++ignored;
            continue;
        }
        auto data = keychain_.readData(service_, item.account);
        auto peer = data ? pinrecord::parseItem(item.account, *data) : std::nullopt;
        if (!peer) {
            ++ignored;
            continue;
        }
        Bytes digest = pinrecord::pendingDigest(service_, item.account, *data);
        if (!takeDigest(pending, digest)) {
            ++ignored;
            continue;
        }
        // Adopted before signing is tried, so a failed write does not cost the user the pin. Its
        // digest then stays in the anchor and vouches for it at the next load.
        adopted.push_back(*peer);
        if (!writer.signExisting(*key, item.account, *data)) stillPending.push_back(digest);
    }
    // The new body keeps only the digests whose signing failed; those of signed pins, and those no
    // item matched, drop out.
    if (anchorBody && hadPending) writer.updateAnchor(*key, *anchorBody, pinrecord::anchorBody(stillPending));
    if (ignored >= 1) logError(fmt::format("pinstore ignored {} pin item(s) without a valid signature", ignored));
    return adopted;
}

// Handles a service that has no anchor. If some pin already verifies, the anchor is taken as lost
// and only verified pins count. Otherwise legacy pins are copied in, an anchor listing every pin
// is written, and then each pin is signed. Failures before the anchor exists leave the pins in use
// but unsigned, so the next load comes back here.
std::vector<PinnedPeer> KeychainPinStore::firstSigning(const Key& key, bool retries) {
    auto listed = keychain_.list(service_);
    if (listed.status != ks::success) {
        logError(fmt::format("pinstore load(list) failed: OSStatus {}", listed.status));
        return {};
    }
    std::vector<Record> records;
    for (const auto& item : listed.value) {
        if (removed_.count(item.account)) continue;
        auto data = keychain_.readData(service_, item.account);
        if (!data) continue;
        auto peer = pinrecord::parseItem(item.account, *data);
        if (!peer) continue;
        records.push_back({item.account, *data, item.signature, *peer});
    }
    const std::string anchorService = pinrecord::anchorService(service_);
    if (key) {
        std::vector<PinnedPeer> verified;
        for (const auto& r : records)
            if (r.signature && pinrecord::signatureVerifies(*key, service_, r.account, r.data, *r.signature))
                verified.push_back(r.peer);
        if (!verified.empty()) {
            logError("pinstore found signed pins but no signature anchor; adopting no unsigned pin");
            requiresSignatures_ = true;
            // An anchor with an empty body lists no unsigned pin, so later loads go through
            // signedLoad and adopt signed ones only.
            if (auto signature = key->sign(pinrecord::anchorMessage(service_, {})))
                keychain_.add(anchorService, pinrecord::anchorAccount, anchorData(),
                              pinrecord::buildEnvelope(*signature, {}));
            long others = static_cast<long>(records.size() - verified.size());
            if (others >= 1) logError(fmt::format("pinstore ignored {} pin item(s) without a valid signature", others));
            return verified;
        }
    }
    PinItemWriter writer{keychain_, service_};
    if (legacyService_) {
        auto legacy = keychain_.list(*legacyService_);
        if (legacy.status == ks::success) {
            std::set<std::string> accounts;
            for (const auto& r : records) accounts.insert(r.account);
            for (const auto& item : legacy.value) {
                // A pin already in the current service wins over a legacy one for the same Mac.
                if (accounts.count(item.account) || removed_.count(item.account)) continue;
                auto data = keychain_.readData(*legacyService_, item.account);
                if (!data) continue;
                auto peer = pinrecord::parseItem(item.account, *data);
                if (!peer) continue;
                Bytes fresh = pinrecord::recordData(*peer);
                // The new copy is written before the old one is deleted, so an interruption
                // between the two leaves both rather than neither.
                if (!writer.upsert(item.account, fresh, std::nullopt)) continue;
                writer.remove(*legacyService_, item.account);
                records.push_back({item.account, fresh, std::nullopt, *peer});
                accounts.insert(item.account);
                logDefault("pin migrated from legacy keychain service");
            }
        }
    }
    std::vector<PinnedPeer> result;
    for (const auto& r : records) result.push_back(r.peer);
    // requiresSignatures_ stays false on this path, so addPersisting may still save unsigned pins.
    if (!key) {
        logDefault(fmt::format(
            "pinstore cannot reach this Mac's identity key; {} pin(s) kept unsigned until a later launch", result.size()));
        return result;
    }
    // No record verified above, so every record is unsigned here.
    std::vector<Bytes> digests;
    for (const auto& r : records) digests.push_back(pinrecord::pendingDigest(service_, r.account, r.data));
    Bytes body = pinrecord::anchorBody(digests);
    auto signature = key->sign(pinrecord::anchorMessage(service_, body));
    if (!signature) {
        logError("pinstore could not sign its signature anchor; pins kept unsigned until a later launch");
        return result;
    }
    // The anchor must be written before any pin is signed. If signing came first and stopped
    // halfway, the next load would find signed pins without an anchor and drop all the unsigned
    // ones.
    auto status = keychain_.add(anchorService, pinrecord::anchorAccount, anchorData(),
                                pinrecord::buildEnvelope(*signature, body));
    // Another writer added an anchor since resolve looked, so its content now decides. The second
    // pass gets false, and a further duplicate ends in the error below instead of recursing again.
    if (status == ks::duplicateItem && retries) return resolve(key, false);
    if (status != ks::success) {
        logError(fmt::format(
            "pinstore could not write its signature anchor: OSStatus {}; pins kept unsigned until a later launch",
            status));
        return result;
    }
    requiresSignatures_ = true;
    long signedCount = 0;
    std::vector<Bytes> left;
    for (size_t i = 0; i < records.size(); ++i) {
        if (writer.signExisting(*key, records[i].account, records[i].data))
            ++signedCount;
        else
            left.push_back(digests[i]);
    }
    // Shrinks the anchor to the pins still unsigned: with three pins and one failed signing, the
    // body goes from 96 bytes to 32.
    if (!body.empty()) writer.updateAnchor(*key, body, pinrecord::anchorBody(left));
    logDefault(fmt::format("pinstore signed {} existing pin(s); {} left for a later launch", signedCount, left.size()));
    return result;
}

std::vector<PinnedPeer> KeychainPinStore::load() {
    std::lock_guard lock(cacheLock_);
    std::vector<PinnedPeer> out;
    for (auto& [_, peer] : cache_) out.push_back(peer);
    return out;
}

std::optional<PinnedPeer> KeychainPinStore::pinnedPeer(const std::string& machineID) {
    std::lock_guard lock(cacheLock_);
    auto it = cache_.find(machineID);
    if (it == cache_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> KeychainPinStore::machineID(const TLSFingerprint& fingerprint) {
    std::lock_guard lock(cacheLock_);
    for (auto& [_, peer] : cache_)
        if (peer.fingerprint == fingerprint) return peer.machineID;
    return std::nullopt;
}

bool KeychainPinStore::addPersisting(const PinnedPeer& peer) {
    std::lock_guard lock(pinLock());
    // A false flag may be out of date, since another store or process can have written the anchor
    // after this load. Saving an unsigned pin beside an anchor that does not list it would lose
    // the pin at the next load, so a failed check refuses the write.
    if (!requiresSignatures_) {
        auto anchors = keychain_.list(pinrecord::anchorService(service_));
        if (anchors.status != ks::success) {
            logError(fmt::format("pinstore could not read its signature anchor before a write: OSStatus {}",
                                 anchors.status));
            return false;
        }
        if (!anchors.value.empty()) requiresSignatures_ = true;
    }
    Bytes data = pinrecord::recordData(peer);
    std::optional<Bytes> attribute;
    if (requiresSignatures_) {
        Key key = keyProvider_ ? keyProvider_() : nullptr;
        auto signature = key ? key->sign(pinrecord::recordMessage(service_, peer.machineID, data)) : std::nullopt;
        if (!signature) {
            logError("pinstore cannot sign a new pin, so it is not saved");
            return false;
        }
        attribute = Bytes{0x01};
        attribute->insert(attribute->end(), signature->begin(), signature->end());
    }
    // Pairing again with a Mac whose earlier removal is still recorded: clear the record first, or
    // the next load would hide the new pin.
    auto cleared = keychain_.remove(removalService(service_), peer.machineID);
    if (cleared != ks::success && cleared != ks::itemNotFound) {
        logError(fmt::format("pinstore could not clear the removal record of a pin: OSStatus {}", cleared));
        return false;
    }
    removed_.erase(peer.machineID);
    PinItemWriter writer{keychain_, service_};
    if (!writer.upsert(peer.machineID, data, attribute)) return false;
    std::lock_guard cacheLock(cacheLock_);
    // Changed only after the keychain write succeeded, so a failed save leaves the cached pin as
    // it was.
    cache_[peer.machineID] = peer;
    return true;
}

PinRemoval KeychainPinStore::remove(const std::string& machineID) {
    std::lock_guard lock(pinLock());
    {
        std::lock_guard cacheLock(cacheLock_);
        // Dropped before the keychain is touched: this store stops recognising the Mac at once,
        // even when the result is failed.
        cache_.erase(machineID);
    }
    PinItemWriter writer{keychain_, service_};
    bool gone = writer.remove(service_, machineID);
    if (legacyService_) gone = writer.remove(*legacyService_, machineID) && gone;
    if (gone) return PinRemoval::removed;
    // The item is still in the keychain: record the removal so that every load leaves the pin out
    // and tries the delete again.
    PinItemWriter removals{keychain_, removalService(service_)};
    // honourRemovals reads only the account of a record, so these bytes just give the item some
    // content.
    Bytes record(machineID.begin(), machineID.end());
    if (removals.upsert(machineID, record, std::nullopt)) {
        removed_.insert(machineID);
        logError("pinstore recorded a removal it could not delete; the delete is retried at the next load");
        return PinRemoval::removedPendingDelete;
    }
    logError("pinstore could not record a removal; the removed peer returns at the next launch");
    return PinRemoval::failed;
}

}  // namespace ferrovel
