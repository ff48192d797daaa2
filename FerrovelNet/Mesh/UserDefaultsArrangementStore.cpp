#include "FerrovelNet/Mesh/UserDefaultsArrangementStore.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "FerrovelCore/Support/DecimalText.h"

namespace ferrovel {

namespace {

using platform::DefaultsValue;

// Every field between separators, empty ones included: "a␁␁b" is three fields.
std::vector<std::string_view> splitFields(std::string_view text) {
    std::vector<std::string_view> fields;
    for (;;) {
        const size_t separator = text.find(UserDefaultsArrangementStore::fieldSeparator);
        fields.push_back(text.substr(0, separator));
        if (separator == std::string_view::npos)
            return fields;
        text.remove_prefix(separator + 1);
    }
}

std::optional<WireArrangementOffset> offsetFromEntry(std::string_view entry) {
    const std::vector<std::string_view> fields = splitFields(entry);
    if (fields.size() != 3)
        return std::nullopt;
    const auto x = parseDecimalInteger<int32_t>(fields[1]);
    const auto y = parseDecimalInteger<int32_t>(fields[2]);
    if (!x || !y)
        return std::nullopt;
    return WireArrangementOffset{std::string(fields[0]), *x, *y};
}

std::optional<WireDisplayVirtualOrigin> originFromEntry(std::string_view entry) {
    const std::vector<std::string_view> fields = splitFields(entry);
    if (fields.size() != 4)
        return std::nullopt;
    const auto displayID = parseDecimalInteger<uint32_t>(fields[1]);
    const auto x = parseDecimalInteger<int32_t>(fields[2]);
    const auto y = parseDecimalInteger<int32_t>(fields[3]);
    if (!displayID || !x || !y)
        return std::nullopt;
    return WireDisplayVirtualOrigin{std::string(fields[0]), *displayID, *x, *y};
}

template <typename Entry, typename Parse>
std::optional<std::vector<Entry>> parsedEntries(const std::optional<std::vector<std::string>>& texts,
                                                Parse parse) {
    if (!texts)
        return std::nullopt;
    std::vector<Entry> entries;
    for (const std::string& text : *texts) {
        if (std::optional<Entry> entry = parse(text))
            entries.push_back(std::move(*entry));
    }
    return entries;
}

template <typename Entry>
DefaultsValue entryArray(const std::vector<Entry>& entries) {
    DefaultsValue::Array array;
    array.reserve(entries.size());
    for (const Entry& entry : entries)
        array.emplace_back(UserDefaultsArrangementStore::entryText(entry));
    return DefaultsValue(std::move(array));
}

std::string profileKeyText(const ArrangementProfileKey& key) {
    return UserDefaultsArrangementStore::profileKeyPrefix + key.peerMachineID + "." + key.topologyID;
}

DefaultsValue::Data dataOf(const std::string& text) {
    return DefaultsValue::Data(text.begin(), text.end());
}

std::optional<MeshArrangement> decodeDocument(const DefaultsValue::Data& data) {
    try {
        return nlohmann::json::parse(data.begin(), data.end()).get<MeshArrangement>();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

bool isLegacyKey(const std::string& key) {
    return std::string_view(key).starts_with(UserDefaultsArrangementStore::legacyMeshDocumentKeyPrefix);
}

}  // namespace

UserDefaultsArrangementStore::UserDefaultsArrangementStore(std::shared_ptr<platform::DefaultsStore> defaults,
                                                           platform::DispatchQueueFactory& queues)
    : writeQueue_(queues.makeQueue(writeQueueLabel)), defaults_(std::move(defaults)) {}

std::string UserDefaultsArrangementStore::entryText(const WireArrangementOffset& offset) {
    return offset.machineID + fieldSeparator + std::to_string(offset.x) + fieldSeparator +
           std::to_string(offset.y);
}

std::string UserDefaultsArrangementStore::entryText(const WireDisplayVirtualOrigin& origin) {
    return origin.machineID + fieldSeparator + std::to_string(origin.displayID) + fieldSeparator +
           std::to_string(origin.x) + fieldSeparator + std::to_string(origin.y);
}

std::optional<std::vector<std::string>> UserDefaultsArrangementStore::storedEntries(
    const std::string& key) const {
    const std::optional<DefaultsValue::Array> array = defaults_->arrayForKey(key);
    if (!array)
        return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(array->size());
    for (const DefaultsValue& element : *array) {
        const std::string* text = element.asString();
        if (!text)
            return std::nullopt;  // one element of another kind and the whole list is unreadable
        texts.push_back(*text);
    }
    return texts;
}

void UserDefaultsArrangementStore::enqueueSet(std::string key, DefaultsValue value) {
    writeQueue_->async([defaults = defaults_, key = std::move(key), value = std::move(value)]() mutable {
        try {
            defaults->set(key, std::move(value));
        } catch (const platform::DefaultsError&) {
            // Text the database cannot hold (not UTF-8) is not written, like any value that cannot be
            // encoded.
        }
    });
}

std::optional<std::vector<WireArrangementOffset>> UserDefaultsArrangementStore::loadOffsets(
    const std::string& pinnedMachineID) {
    return parsedEntries<WireArrangementOffset>(storedEntries(offsetsKeyPrefix + pinnedMachineID),
                                                offsetFromEntry);
}

void UserDefaultsArrangementStore::storeOffsets(const std::vector<WireArrangementOffset>& offsets,
                                                const std::string& pinnedMachineID) {
    enqueueSet(offsetsKeyPrefix + pinnedMachineID, entryArray(offsets));
}

std::optional<std::vector<WireDisplayVirtualOrigin>> UserDefaultsArrangementStore::loadVirtualOrigins(
    const std::string& pinnedMachineID) {
    return parsedEntries<WireDisplayVirtualOrigin>(storedEntries(virtualOriginsKeyPrefix + pinnedMachineID),
                                                   originFromEntry);
}

void UserDefaultsArrangementStore::storeVirtualOrigins(const std::vector<WireDisplayVirtualOrigin>& origins,
                                                       const std::string& pinnedMachineID) {
    enqueueSet(virtualOriginsKeyPrefix + pinnedMachineID, entryArray(origins));
}

std::optional<ArrangementProfile> UserDefaultsArrangementStore::loadProfile(
    const ArrangementProfileKey& key) {
    const std::optional<DefaultsValue::Data> data = defaults_->dataForKey(profileKeyText(key));
    if (!data)
        return std::nullopt;
    try {
        return ArrangementProfile::decodeJSON(*data);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

void UserDefaultsArrangementStore::storeProfile(const ArrangementProfile& profile,
                                                const ArrangementProfileKey& key) {
    Bytes encoded;
    try {
        encoded = profile.encodeJSON();
    } catch (const nlohmann::json::exception&) {
        return;
    }
    enqueueSet(profileKeyText(key), DefaultsValue(std::move(encoded)));
}

std::optional<MeshArrangement> UserDefaultsArrangementStore::load() {
    {
        std::lock_guard guard(meshCacheLock_);
        if (meshCache_)
            return meshCache_;
    }
    const std::optional<DefaultsValue::Data> data = defaults_->dataForKey(meshDocumentKey);
    if (!data)
        return std::nullopt;
    return decodeDocument(*data);
}

void UserDefaultsArrangementStore::store(const MeshArrangement& document) {
    std::string text;
    try {
        text = nlohmann::json(document).dump();
    } catch (const nlohmann::json::exception&) {
        return;  // a document JSON cannot carry changes neither the cache nor the database
    }
    MeshArrangement copy = document;
    DefaultsValue value(dataOf(text));
    // The cache and the queue change in one step, so the last document cached is always the last one
    // written: two stores racing cannot leave the database holding the one the cache replaced. Posting
    // only hands the step over; the database is written later, on the queue.
    std::lock_guard guard(meshCacheLock_);
    meshCache_ = std::move(copy);
    enqueueSet(meshDocumentKey, std::move(value));
}

std::vector<MeshArrangement> UserDefaultsArrangementStore::legacyDocuments() {
    std::vector<MeshArrangement> documents;
    // The dictionary is ordered by key, which is the order the documents are migrated in.
    for (const auto& [key, value] : defaults_->dictionaryRepresentation()) {
        if (!isLegacyKey(key))
            continue;
        const DefaultsValue::Data* data = value.asData();
        if (!data)
            continue;
        if (std::optional<MeshArrangement> document = decodeDocument(*data))
            documents.push_back(std::move(*document));
    }
    return documents;
}

void UserDefaultsArrangementStore::clearLegacyDocuments() {
    std::vector<std::string> keys;
    for (const auto& entry : defaults_->dictionaryRepresentation()) {
        if (isLegacyKey(entry.first))
            keys.push_back(entry.first);
    }
    if (keys.empty())
        return;
    writeQueue_->async([defaults = defaults_, keys = std::move(keys)] {
        for (const std::string& key : keys)
            defaults->remove(key);
    });
}

}  // namespace ferrovel
