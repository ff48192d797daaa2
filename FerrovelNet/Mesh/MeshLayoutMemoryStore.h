#pragma once
#include <memory>
#include <mutex>
#include <optional>

#include "FerrovelCore/Mesh/MeshLayoutMemory.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {

// Where the remembered layouts outlive the process. Never reports errors: missing or undecodable data
// loads as absent, and a failed write is dropped.
class MeshLayoutMemoryStore {
public:
    virtual ~MeshLayoutMemoryStore() = default;
    virtual std::optional<MeshLayoutMemory> load() = 0;
    virtual void store(const MeshLayoutMemory& memory) = 0;
};

// The memory kept in the process only.
class InMemoryMeshLayoutMemoryStore final : public MeshLayoutMemoryStore {
public:
    explicit InMemoryMeshLayoutMemoryStore(std::optional<MeshLayoutMemory> initial = std::nullopt)
        : memory_(std::move(initial)) {}
    std::optional<MeshLayoutMemory> load() override;
    void store(const MeshLayoutMemory& memory) override;

private:
    std::mutex lock_;
    std::optional<MeshLayoutMemory> memory_;
};

// The memory as JSON in a data value under "ferrovel.mesh.layoutMemory" of the defaults database. The JSON
// is made on the caller's thread and written on the serial queue "app.ferrovel.mesh.layout-memory.write",
// so writes keep their order and never block the caller. A value that does not decode is left in place.
class UserDefaultsMeshLayoutMemoryStore final : public MeshLayoutMemoryStore {
public:
    static constexpr const char* key = "ferrovel.mesh.layoutMemory";
    static constexpr const char* writeQueueLabel = "app.ferrovel.mesh.layout-memory.write";

    UserDefaultsMeshLayoutMemoryStore(std::shared_ptr<platform::DefaultsStore> defaults,
                                      platform::DispatchQueueFactory& queues);
    std::optional<MeshLayoutMemory> load() override;
    void store(const MeshLayoutMemory& memory) override;

private:
    std::shared_ptr<platform::DefaultsStore> defaults_;
    std::shared_ptr<platform::DispatchQueue> writeQueue_;
};

}  // namespace ferrovel
