#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "FerrovelNet/Support/DefaultsStringTable.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {

// The name each paired Mac last advertised, kept across launches so a Mac that discovery does not see
// right now can still be named. The whole table lives in memory and every change rewrites it at once.
// Confined to the main queue.
class LastAdvertisedPeerNameStore {
public:
    static constexpr const char* key = "app.ferrovel.peer.lastAdvertisedNames";
    // A Mac not yet in the table is not added once it holds this many.
    static constexpr size_t maxEntries = 64;

    // Loads the table; a stored value that is not a dictionary of strings loads as empty.
    explicit LastAdvertisedPeerNameStore(std::shared_ptr<platform::DefaultsStore> defaults);

    std::optional<std::string> name(const std::string& machineID) const;
    // Remembers the name trimmed of white space. A blank name, the name already held, a new Mac once the
    // table is full, or text that is not UTF-8 (which the table could not be written with) change nothing.
    void record(const std::string& name, const std::string& machineID);
    // Forgets the Macs not kept; writes only when that removed any.
    void prune(const std::set<std::string>& keeping);

private:
    std::shared_ptr<platform::DefaultsStore> defaults_;
    DefaultsStringTable cache_;
};

}  // namespace ferrovel
