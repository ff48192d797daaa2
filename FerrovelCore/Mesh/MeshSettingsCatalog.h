#pragma once
// Which settings travel between the Macs of a mesh, which never do, which are committed after a quiet
// period, and which dependent settings wait for a master toggle.

#include <map>
#include <optional>
#include <set>
#include <string>

namespace ferrovel {

struct MeshSettingsCatalog {
    // Current values of the master toggles, read by the caller from its own settings store.
    using MasterStates = std::map<std::string, bool>;

    static const std::set<std::string>& syncKeys();       // the 34 keys whose values travel
    static const std::set<std::string>& localOnlyKeys();  // the 20 keys that never travel
    static const std::set<std::string>& debouncedKeys();  // committed after a short quiet period

    static bool isSyncKey(const std::string& key);
    // The master toggle a dependent key follows; none for every other key.
    static std::optional<std::string> masterKey(const std::string& key);

    // One rule for all three: a sync key that is not local-only, and whose master (if it has one) is on.
    static bool shouldSend(const std::string& key, const MasterStates& masterStates);
    static bool shouldApply(const std::string& key, const MasterStates& masterStates);
    static bool shouldSync(const std::string& key, const MasterStates& masterStates);
};

}  // namespace ferrovel
