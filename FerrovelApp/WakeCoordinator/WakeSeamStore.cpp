/*
 * Turns a peer's seam list into JSON bytes in the defaults database and back. Writing compares
 * with the stored bytes first; reading parses, checks whose seams they are, then either drops the
 * whole entry or narrows the answer to the attached displays. Both directions build the entry's
 * name with key(), so a change there strands the entries already stored.
 */
#include "FerrovelApp/WakeCoordinator/WakeSeamStore.h"

#include <nlohmann/json.hpp>

#include "FerrovelApp/Model/PairingViewModel.h"

namespace ferrovel {

std::shared_ptr<WakeSeamStore> WakeSeamStore::make(std::shared_ptr<platform::DefaultsStore> defaults) {
    return std::make_shared<WakeSeamStore>(std::move(defaults));
}

WakeSeamStore::WakeSeamStore(std::shared_ptr<platform::DefaultsStore> defaults)
    : defaults_(std::move(defaults)) {}

std::string WakeSeamStore::key(const std::string& peerMachineID) {
    return PairingViewModel::offlineWakeSeamsKeyPrefix + peerMachineID;
}

void WakeSeamStore::save(const std::vector<OfflineWakeSeam>& seams, const std::string& peerMachineID) {
    std::string text;
    try {
        text = nlohmann::json(seams).dump();
    } catch (const nlohmann::json::exception&) {
        // A machine ID that is not UTF-8 cannot be written as JSON.
        return;
    }
    platform::DefaultsValue::Data data(text.begin(), text.end());
    const std::string entry = key(peerMachineID);
    if (defaults_->dataForKey(entry) == data)
        return;
    defaults_->set(entry, std::move(data));
}

std::vector<OfflineWakeSeam> WakeSeamStore::seams(const std::string& peerMachineID, const Bytes& fingerprint,
                                                  const std::set<DisplayID>& displayIDs) {
    const std::string entry = key(peerMachineID);
    const auto value = defaults_->object(entry);
    if (!value)
        return {};
    std::vector<OfflineWakeSeam> stored;
    const platform::DefaultsValue::Data* data = value->asData();
    bool readable = false;
    nlohmann::json json;
    if (data) {
        // With exceptions off, bad text comes back as a discarded value, tested on the next line.
        // An entry holding something other than data skips the parse and leaves readable false.
        json = nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
        readable = !json.is_discarded() && json.is_array();
    }
    if (readable) {
        try {
            stored = json.get<std::vector<OfflineWakeSeam>>();
        } catch (const nlohmann::json::exception&) {
            readable = false;
        }
    }
    // One mismatched seam condemns the whole list. An empty list has no mismatch, so a stored
    // empty array is kept and simply gives none.
    const bool foreign = std::any_of(stored.begin(), stored.end(), [&](const OfflineWakeSeam& seam) {
        return seam.peerMachineID != peerMachineID || seam.peerFingerprint != fingerprint;
    });
    if (!readable || foreign) {
        defaults_->remove(entry);
        return {};
    }
    std::vector<OfflineWakeSeam> attached;
    for (OfflineWakeSeam& seam : stored) {
        if (displayIDs.contains(seam.localDisplayID))
            attached.push_back(std::move(seam));
    }
    return attached;
}

}  // namespace ferrovel
