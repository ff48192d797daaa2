#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "FerrovelCore/Arrangement/ArrangementProfile.h"
#include "FerrovelCore/Mesh/MeshArrangement.h"
#include "FerrovelCore/Arrangement/WireDisplay.h"

namespace ferrovel {

// Which stored topology profile: one pinned peer and one display-set signature.
struct ArrangementProfileKey {
    std::string peerMachineID;
    std::string topologyID;
    bool operator==(const ArrangementProfileKey&) const = default;
};

}  // namespace ferrovel

template <>
struct std::hash<ferrovel::ArrangementProfileKey> {
    // The peer first, then the topology.
    size_t operator()(const ferrovel::ArrangementProfileKey& key) const noexcept {
        size_t seed = std::hash<std::string>{}(key.peerMachineID);
        seed ^= std::hash<std::string>{}(key.topologyID) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
        return seed;
    }
};

namespace ferrovel {

// The pairwise arrangement of this Mac and each pinned peer, which outlives a peer session. Never
// throws; nothing stored loads as absent. Machine IDs match exactly.
class ArrangementStore {
public:
    virtual ~ArrangementStore() = default;
    virtual std::optional<std::vector<WireArrangementOffset>> loadOffsets(
        const std::string& pinnedMachineID) = 0;
    virtual void storeOffsets(const std::vector<WireArrangementOffset>& offsets,
                              const std::string& pinnedMachineID) = 0;
    virtual std::optional<std::vector<WireDisplayVirtualOrigin>> loadVirtualOrigins(
        const std::string& pinnedMachineID) = 0;
    virtual void storeVirtualOrigins(const std::vector<WireDisplayVirtualOrigin>& origins,
                                     const std::string& pinnedMachineID) = 0;
    virtual std::optional<ArrangementProfile> loadProfile(const ArrangementProfileKey& key) = 0;
    virtual void storeProfile(const ArrangementProfile& profile, const ArrangementProfileKey& key) = 0;
};

// The one current mesh arrangement document, and the documents left in the earlier per-pair storage for
// the coordinator to migrate. One object may implement this and ArrangementStore both; the session
// manager finds this side with std::dynamic_pointer_cast.
class MeshArrangementStore {
public:
    virtual ~MeshArrangementStore() = default;
    virtual std::optional<MeshArrangement> load() = 0;
    virtual void store(const MeshArrangement& document) = 0;
    // A store without legacy storage has none and nothing to clear.
    virtual std::vector<MeshArrangement> legacyDocuments() { return {}; }
    virtual void clearLegacyDocuments() {}
};

// Where nothing has to survive a restart (the pre-login agent, tests): three maps, each under its own
// lock, never two held at once and each held only while a value is copied in or out.
class InMemoryArrangementStore final : public ArrangementStore {
public:
    std::optional<std::vector<WireArrangementOffset>> loadOffsets(
        const std::string& pinnedMachineID) override;
    void storeOffsets(const std::vector<WireArrangementOffset>& offsets,
                      const std::string& pinnedMachineID) override;
    std::optional<std::vector<WireDisplayVirtualOrigin>> loadVirtualOrigins(
        const std::string& pinnedMachineID) override;
    void storeVirtualOrigins(const std::vector<WireDisplayVirtualOrigin>& origins,
                             const std::string& pinnedMachineID) override;
    std::optional<ArrangementProfile> loadProfile(const ArrangementProfileKey& key) override;
    void storeProfile(const ArrangementProfile& profile, const ArrangementProfileKey& key) override;

private:
    std::mutex lock_;
    std::unordered_map<std::string, std::vector<WireArrangementOffset>> offsets_;
    std::mutex virtualOriginsLock_;
    std::unordered_map<std::string, std::vector<WireDisplayVirtualOrigin>> virtualOrigins_;
    std::mutex profileLock_;
    std::unordered_map<ArrangementProfileKey, ArrangementProfile> profiles_;
};

// The mesh document in memory: the last one stored, whole; no legacy documents.
class InMemoryMeshArrangementStore final : public MeshArrangementStore {
public:
    std::optional<MeshArrangement> load() override;
    void store(const MeshArrangement& document) override;

private:
    std::mutex lock_;
    std::optional<MeshArrangement> document_;
};

}  // namespace ferrovel
