/*
 * Moves a text table in and out of a defaults dictionary, whole or not at all: one value of
 * another kind empties the result of a read, and a refused write is reported as false.
 */
#include "FerrovelNet/Support/DefaultsStringTable.h"

namespace ferrovel {

DefaultsStringTable loadDefaultsStringTable(const platform::DefaultsStore& defaults, const std::string& key) {
    const std::optional<platform::DefaultsValue::Dictionary> stored = defaults.dictionaryForKey(key);
    // A stored empty dictionary also gives an empty table, so the caller cannot tell the two
    // apart.
    if (!stored)
        return {};
    DefaultsStringTable table;
    for (const auto& [entryKey, value] : *stored) {
        const std::string* text = value.asString();
        if (!text)
            return {};  // one value of another kind and the whole table is unreadable
        table.emplace(entryKey, *text);
    }
    return table;
}

bool storeDefaultsStringTable(platform::DefaultsStore& defaults, const std::string& key,
                              const DefaultsStringTable& table) {
    platform::DefaultsValue::Dictionary dictionary;
    for (const auto& [entryKey, text] : table)
        dictionary.emplace(entryKey, platform::DefaultsValue(text));
    // Only DefaultsError becomes false; any other exception reaches the caller.
    try {
        defaults.set(key, platform::DefaultsValue(std::move(dictionary)));
        return true;
    } catch (const platform::DefaultsError&) {
        return false;
    }
}

}  // namespace ferrovel
