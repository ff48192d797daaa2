#include "FerrovelNet/Reachability/LastAdvertisedPeerNameStore.h"

#include "FerrovelCore/Codec/BinaryReader.h"
#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {

LastAdvertisedPeerNameStore::LastAdvertisedPeerNameStore(std::shared_ptr<platform::DefaultsStore> defaults)
    : defaults_(std::move(defaults)), cache_(loadDefaultsStringTable(*defaults_, key)) {}

std::optional<std::string> LastAdvertisedPeerNameStore::name(const std::string& machineID) const {
    const auto found = cache_.find(machineID);
    if (found == cache_.end())
        return std::nullopt;
    return found->second;
}

void LastAdvertisedPeerNameStore::record(const std::string& name, const std::string& machineID) {
    std::string trimmed = UnicodeText::trimmingWhiteSpace(name);
    if (trimmed.empty() || !isValidUTF8(trimmed) || !isValidUTF8(machineID))
        return;
    const auto found = cache_.find(machineID);
    if (found != cache_.end() && found->second == trimmed)
        return;
    if (found == cache_.end() && cache_.size() >= maxEntries)
        return;
    cache_.insert_or_assign(machineID, std::move(trimmed));
    storeDefaultsStringTable(*defaults_, key, cache_);
}

void LastAdvertisedPeerNameStore::prune(const std::set<std::string>& keeping) {
    if (pruneStringTable(cache_, keeping))
        storeDefaultsStringTable(*defaults_, key, cache_);
}

}  // namespace ferrovel
