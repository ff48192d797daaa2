/*
 * Keeps passwords and keys in memory behind one mutex and can be told to fail chosen operations.
 * Each keychain operation takes the lock and calls injected, which counts the call and may supply
 * a status; the operation then returns it before touching anything stored. The helpers item and
 * putItem go around this step, so they are neither counted nor made to fail.
 */
#include <algorithm>

#include "platform/Security/Keychain.h"

namespace ferrovel::platform {

// A positive times is how many matching calls fail, a negative one makes the rule last until
// clearFailures, and 0 never matches. A service or account that is not set matches any value.
// Rules are tried in the order they were added.
void InMemoryKeychain::failOperation(KeychainOperation op, KeychainStatus status, int times,
                                     std::optional<std::string> service, std::optional<std::string> account) {
    std::lock_guard lock(mutex_);
    rules_.push_back(Rule{op, status, times, std::move(service), std::move(account)});
}

void InMemoryKeychain::clearFailures() {
    std::lock_guard lock(mutex_);
    rules_.clear();
}

// Counts calls that were made to fail as well. An operation never called gives 0; find is used
// because a const method cannot let operator[] insert an entry.
int InMemoryKeychain::callCount(KeychainOperation op) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
}

std::optional<GenericPasswordItem> InMemoryKeychain::item(const std::string& service,
                                                          const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

// Replaces an item with the same service and account, where addGenericPassword would answer
// duplicateItem.
void InMemoryKeychain::putItem(const GenericPasswordItem& item) {
    std::lock_guard lock(mutex_);
    items_[{item.service, item.account}] = item;
}

// Takes no lock itself: the caller must already hold mutex_. Only the first matching rule is used,
// so an overlapping later rule keeps its count.
std::optional<KeychainStatus> InMemoryKeychain::injected(KeychainOperation op, const std::string& service,
                                                         const std::string& account) {
    calls_[op]++;
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (it->op != op || it->remaining == 0) continue;
        if (it->service && *it->service != service) continue;
        if (it->account && *it->account != account) continue;
        KeychainStatus status = it->status;
        // With times 2 the first match lowers remaining to 1 and the second to 0, which removes
        // the rule; the third call goes through. The status is copied beforehand because erase
        // destroys the rule. A negative count skips the decrement.
        if (it->remaining > 0 && --it->remaining == 0) rules_.erase(it);
        return status;
    }
    return std::nullopt;
}

KeychainStatus InMemoryKeychain::addGenericPassword(const GenericPasswordItem& item) {
    std::lock_guard lock(mutex_);
    if (auto s = injected(KeychainOperation::addGenericPassword, item.service, item.account)) return *s;
    auto key = std::make_pair(item.service, item.account);
    if (items_.count(key)) return keychainStatus::duplicateItem;
    items_[key] = item;
    return keychainStatus::success;
}

KeychainStatus InMemoryKeychain::updateGenericPassword(const std::string& service, const std::string& account,
                                                       const GenericPasswordUpdate& update) {
    std::lock_guard lock(mutex_);
    if (auto s = injected(KeychainOperation::updateGenericPassword, service, account)) return *s;
    auto it = items_.find({service, account});
    if (it == items_.end()) return keychainStatus::itemNotFound;
    if (update.data) it->second.data = *update.data;
    if (update.accessibility) it->second.accessibility = *update.accessibility;
    if (update.generic) it->second.generic = *update.generic;
    return keychainStatus::success;
}

KeychainResult<std::vector<GenericPasswordAttributes>> InMemoryKeychain::listGenericPasswords(
    const std::string& service) {
    std::lock_guard lock(mutex_);
    if (auto s = injected(KeychainOperation::listGenericPasswords, service, "")) return {*s, {}};
    std::vector<GenericPasswordAttributes> out;
    for (const auto& [key, item] : items_)
        if (key.first == service) out.push_back({item.account, item.label, item.generic});
    return {keychainStatus::success, out};
}

KeychainResult<KeyBytes> InMemoryKeychain::readGenericPasswordData(const std::string& service,
                                                                   const std::string& account) {
    std::lock_guard lock(mutex_);
    if (auto s = injected(KeychainOperation::readGenericPasswordData, service, account)) return {*s, {}};
    auto it = items_.find({service, account});
    if (it == items_.end()) return {keychainStatus::itemNotFound, {}};
    return {keychainStatus::success, it->second.data};
}

KeychainStatus InMemoryKeychain::deleteGenericPassword(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    if (auto s = injected(KeychainOperation::deleteGenericPassword, service, account)) return *s;
    // erase gives the number of entries removed, so 0 means there was no such item.
    return items_.erase({service, account}) ? keychainStatus::success : keychainStatus::itemNotFound;
}

KeychainResult<std::string> InMemoryKeychain::addKey(const std::string& label, const P256PrivateKey& key,
                                                     const std::string& accessibility) {
    std::lock_guard lock(mutex_);
    // The key operations reuse the rule's service filter: for addKey and findKeys it is compared
    // with the label, for relabelKeys with the old label, and for exportKey with the item id.
    if (auto s = injected(KeychainOperation::addKey, label, "")) return {*s, {}};
    // Ids count upwards, so after "key-3" comes "key-4"; a call made to fail uses up no number.
    // They are not the 32 hex digits of FileKeychain, whose exportKey would refuse them.
    std::string id = "key-" + std::to_string(nextKeyID_++);
    keys_.push_back({id, label, key.externalRepresentation(), accessibility});
    return {keychainStatus::success, id};
}

KeychainResult<std::vector<KeyItem>> InMemoryKeychain::findKeys(const std::string& label) {
    std::lock_guard lock(mutex_);
    if (auto s = injected(KeychainOperation::findKeys, label, "")) return {*s, {}};
    std::vector<KeyItem> out;
    for (const auto& k : keys_) {
        if (k.label != label) continue;
        // Keys are stored as bytes and rebuilt on each call; an entry that does not decode is left
        // out of the result.
        auto key = P256PrivateKey::fromExternalRepresentation(k.external);
        if (key) out.push_back({k.itemID, k.label, *key});
    }
    return {keychainStatus::success, out};
}

KeychainStatus InMemoryKeychain::relabelKeys(const std::string& from, const std::string& to) {
    std::lock_guard lock(mutex_);
    // The new label goes in the account position, so a rule can single out one particular change
    // of label.
    if (auto s = injected(KeychainOperation::relabelKeys, from, to)) return *s;
    bool any = false;
    for (auto& k : keys_)
        if (k.label == from) {
            k.label = to;
            any = true;
        }
    return any ? keychainStatus::success : keychainStatus::itemNotFound;
}

KeychainResult<KeyBytes> InMemoryKeychain::exportKey(const std::string& itemID) {
    std::lock_guard lock(mutex_);
    if (auto s = injected(KeychainOperation::exportKey, itemID, "")) return {*s, {}};
    // No check of the id's form comes first: an unknown id of any shape gives itemNotFound, where
    // FileKeychain answers parameterError for a malformed one.
    for (const auto& k : keys_)
        if (k.itemID == itemID) return {keychainStatus::success, k.external};
    return {keychainStatus::itemNotFound, {}};
}

}  // namespace ferrovel::platform
