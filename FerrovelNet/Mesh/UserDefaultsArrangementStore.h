#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelNet/Mesh/ArrangementStore.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {

// The application's persistent home for screen arrangements: the pairwise offsets, display origins and
// topology profiles of each pinned peer, and the one mesh arrangement document with the older per-key
// copies left to migrate. Every write is formatted or encoded on the caller's thread and then performed
// on the serial queue "app.ferrovel.arrangementstore.write", so a caller never waits for the database and
// writes keep their order. Reads go straight to the database and may miss a write still queued, except
// the mesh document, which this store also keeps in memory once it stored one. Safe from any thread;
// never throws or logs: whatever does not decode loads as absent or is skipped, and a value that cannot
// be encoded is not written.
class UserDefaultsArrangementStore final : public ArrangementStore, public MeshArrangementStore {
public:
    // Keys are these prefixes followed directly by the named text.
    static constexpr const char* offsetsKeyPrefix = "app.ferrovel.arrangement.";                // pinned ID
    static constexpr const char* virtualOriginsKeyPrefix = "app.ferrovel.displayArrangement.";  // pinned ID
    static constexpr const char* profileKeyPrefix = "app.ferrovel.arrangement.v2.";  // peer ID "." topology
    static constexpr const char* meshDocumentKey = "ferrovel.mesh.arrangement";
    static constexpr const char* legacyMeshDocumentKeyPrefix = "ferrovel.mesh.arrangement.";  // any suffix
    static constexpr const char* writeQueueLabel = "app.ferrovel.arrangementstore.write";
    // Separates the fields of one stored offset or origin entry.
    static constexpr char fieldSeparator = '\x01';

    // Reads nothing; the mesh document is held in memory only once this store stores one.
    UserDefaultsArrangementStore(std::shared_ptr<platform::DefaultsStore> defaults,
                                 platform::DispatchQueueFactory& queues);

    // An array of "machineID␁x␁y" strings. Absent when the key holds no array or any element is not a
    // string; an entry with another field count or a number that does not fit is skipped.
    std::optional<std::vector<WireArrangementOffset>> loadOffsets(
        const std::string& pinnedMachineID) override;
    void storeOffsets(const std::vector<WireArrangementOffset>& offsets,
                      const std::string& pinnedMachineID) override;
    // The same with "machineID␁displayID␁x␁y" strings.
    std::optional<std::vector<WireDisplayVirtualOrigin>> loadVirtualOrigins(
        const std::string& pinnedMachineID) override;
    void storeVirtualOrigins(const std::vector<WireDisplayVirtualOrigin>& origins,
                             const std::string& pinnedMachineID) override;
    // The profile's JSON as data.
    std::optional<ArrangementProfile> loadProfile(const ArrangementProfileKey& key) override;
    void storeProfile(const ArrangementProfile& profile, const ArrangementProfileKey& key) override;

    // The document this store last stored in this run, else the one in the database (not kept).
    std::optional<MeshArrangement> load() override;
    // Seen by load() at once; written to the database in the order stores were made.
    void store(const MeshArrangement& document) override;
    // The decodable documents under the legacy prefix, in ascending key order.
    std::vector<MeshArrangement> legacyDocuments() override;
    // Removes every key under the legacy prefix (never the current document's key).
    void clearLegacyDocuments() override;

    // The stored text of one entry, as the loaders read it back.
    static std::string entryText(const WireArrangementOffset& offset);
    static std::string entryText(const WireDisplayVirtualOrigin& origin);

private:
    std::optional<std::vector<std::string>> storedEntries(const std::string& key) const;
    void enqueueSet(std::string key, platform::DefaultsValue value);

    std::shared_ptr<platform::DispatchQueue> writeQueue_;
    std::shared_ptr<platform::DefaultsStore> defaults_;
    std::mutex meshCacheLock_;
    std::optional<MeshArrangement> meshCache_;
};

}  // namespace ferrovel
