#pragma once
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FerrovelApp/WakeCoordinator/OfflineWakeSeam.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {

// Keeps each paired Mac's offline wake seams in the defaults database, one JSON list per Mac under
// the model's seam key prefix and the Mac's machine ID. Used on the main queue; the entry of a Mac
// whose pin goes is removed by the model itself.
class WakeSeamStore {
public:
    static std::shared_ptr<WakeSeamStore> make(std::shared_ptr<platform::DefaultsStore> defaults);
    explicit WakeSeamStore(std::shared_ptr<platform::DefaultsStore> defaults);

    const std::shared_ptr<platform::DefaultsStore>& defaults() const { return defaults_; }

    // The key of a peer's entry.
    static std::string key(const std::string& peerMachineID);

    // Stores a peer's seams; writes nothing when the stored bytes are already these, or when the
    // seams cannot be written as JSON (the old entry stays).
    void save(const std::vector<OfflineWakeSeam>& seams, const std::string& peerMachineID);

    // The stored seams on the displays attached now, in stored order. An entry that does not decode,
    // or that names another machine ID or fingerprint (an earlier pairing), is removed and gives
    // none; the seams of detached displays are only left out of the answer.
    std::vector<OfflineWakeSeam> seams(const std::string& peerMachineID, const Bytes& fingerprint,
                                       const std::set<DisplayID>& displayIDs);

private:
    const std::shared_ptr<platform::DefaultsStore> defaults_;
};

}  // namespace ferrovel
