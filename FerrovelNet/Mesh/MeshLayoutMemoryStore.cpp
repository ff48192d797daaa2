/*
 * Two stores for the layout memory: one holds it in a variable behind a mutex, the other as JSON
 * bytes in the defaults store. The second reads directly but writes through a queue, so a load
 * soon after a store may still return the earlier value.
 */
#include "FerrovelNet/Mesh/MeshLayoutMemoryStore.h"

#include <nlohmann/json.hpp>

namespace ferrovel {

std::optional<MeshLayoutMemory> InMemoryMeshLayoutMemoryStore::load() {
    std::lock_guard guard(lock_);
    return memory_;
}

void InMemoryMeshLayoutMemoryStore::store(const MeshLayoutMemory& memory) {
    // Copied before locking, so that only the move happens while a reader may be waiting.
    MeshLayoutMemory copy = memory;
    std::lock_guard guard(lock_);
    memory_ = std::move(copy);
}

UserDefaultsMeshLayoutMemoryStore::UserDefaultsMeshLayoutMemoryStore(
    std::shared_ptr<platform::DefaultsStore> defaults, platform::DispatchQueueFactory& queues)
    : defaults_(std::move(defaults)), writeQueue_(queues.makeQueue(writeQueueLabel)) {}

std::optional<MeshLayoutMemory> UserDefaultsMeshLayoutMemoryStore::load() {
    const std::optional<platform::DefaultsValue::Data> data = defaults_->dataForKey(key);
    if (!data)
        return std::nullopt;
    try {
        return nlohmann::json::parse(data->begin(), data->end()).get<MeshLayoutMemory>();
    } catch (const nlohmann::json::exception&) {
        // Broken JSON and JSON of the wrong shape both count as nothing stored.
        return std::nullopt;
    }
}

void UserDefaultsMeshLayoutMemoryStore::store(const MeshLayoutMemory& memory) {
    std::string text;
    try {
        text = nlohmann::json(memory).dump();
    } catch (const nlohmann::json::exception&) {
        return;  // a value JSON cannot carry (a non-finite seat) is dropped, like any failed write
    }
    platform::DefaultsValue::Data bytes(text.begin(), text.end());
    // A queued write does not keep the defaults store alive; if it is gone by then, the write is
    // skipped.
    std::weak_ptr<platform::DefaultsStore> weak = defaults_;
    writeQueue_->async([weak, bytes = std::move(bytes)]() mutable {
        if (auto defaults = weak.lock())
            defaults->set(key, platform::DefaultsValue(std::move(bytes)));
    });
}

}  // namespace ferrovel
