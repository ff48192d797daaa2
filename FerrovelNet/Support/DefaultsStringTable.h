#pragma once
#include <map>
#include <memory>
#include <string>

#include "platform/Foundation/Defaults.h"

namespace ferrovel {

// A table of text to text kept whole under one defaults key, as the small per-peer memories keep it.
using DefaultsStringTable = std::map<std::string, std::string>;

// The dictionary under the key when every value in it is a string; an empty table when the key is
// absent, holds another kind, or any value is not a string.
DefaultsStringTable loadDefaultsStringTable(const platform::DefaultsStore& defaults, const std::string& key);

// Writes the whole table under the key at once. A table the database cannot hold (text that is not
// UTF-8) is not written; false then.
bool storeDefaultsStringTable(platform::DefaultsStore& defaults, const std::string& key,
                              const DefaultsStringTable& table);

// Drops every entry whose key is not kept; true when any was dropped.
template <typename Keep>
bool pruneStringTable(DefaultsStringTable& table, const Keep& keeping) {
    const size_t before = table.size();
    std::erase_if(table, [&](const auto& entry) { return !keeping.contains(entry.first); });
    return table.size() != before;
}

}  // namespace ferrovel
