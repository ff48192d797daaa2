#pragma once
// Authenticated NFS file handles: 40 bytes of a generation and an HMAC-SHA256 tag under a key that
// lives only in memory for one server instance, so a client can neither forge nor alter one.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "FerrovelCore/Bytes.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4Protocol.h"
#include "FerrovelDriveMountKit/Store/DriveStoreTypes.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

// What a handle designates.
struct NFS4Target {
    enum class Kind : uint8_t { store, appleDouble, pseudoRoot, pseudoExport, pseudoVolume };
    Kind kind = Kind::pseudoRoot;
    DriveNodeID node;  // store: the node; appleDouble: the base node
    bool operator==(const NFS4Target&) const = default;

    static NFS4Target store(DriveNodeID n) { return {Kind::store, n}; }
    static NFS4Target appleDouble(DriveNodeID base) { return {Kind::appleDouble, base}; }
    static NFS4Target pseudoRoot() { return {Kind::pseudoRoot, {}}; }
    static NFS4Target pseudoExport() { return {Kind::pseudoExport, {}}; }
    static NFS4Target pseudoVolume() { return {Kind::pseudoVolume, {}}; }

    static constexpr uint64_t sideFileBit = 1ull << 63;
    // The (node value, share) pair a handle authenticates, and back.
    std::pair<uint64_t, DriveShareID> pair(DriveShareID share) const;
    static NFS4Target fromPair(uint64_t node, DriveShareID share);
};

// A resolved handle as a COMPOUND keeps it.
struct NFS4FileHandle {
    NFS4Target target;
    DriveShareID share;
    Bytes bytes;
    bool operator==(const NFS4FileHandle&) const = default;
};

// Runs over the longer of the two, missing bytes counting as zero; equal only when the lengths and
// every byte agree. For a client's value compared with a secret one.
bool constantTimeEqualOverLonger(ByteView a, ByteView b);

class NFS4FileHandleTable {
public:
    static constexpr size_t handleBytes = 40;

    explicit NFS4FileHandleTable(int64_t maximumEntries);
    NFS4FileHandleTable(const NFS4FileHandleTable&) = delete;
    NFS4FileHandleTable& operator=(const NFS4FileHandleTable&) = delete;

    // The node values (as in a pair) whose handles are never evicted, asked when the table is full:
    // the nodes with open state, whose handles a client writes through however long it has been.
    void spareNodes(std::function<std::unordered_set<uint64_t>()> nodesInUse);
    // The handle of a (node, share) pair: the same bytes for as long as the table remembers the pair.
    Bytes handle(uint64_t node, DriveShareID share);
    // Throws NFS4Error: badhandle for a wrong length, stale for anything the table cannot vouch for.
    std::pair<uint64_t, DriveShareID> resolve(ByteView handle);
    // No handle issued so far resolves again.
    void invalidateAll();

    size_t entryCount() const;

private:
    using Tag = std::array<uint8_t, 32>;
    struct TagHash {
        size_t operator()(const Tag& t) const noexcept;
    };
    struct Entry {
        uint64_t node;
        DriveShareID share;
        uint64_t generation;
        uint64_t lastUsed;
    };
    // Under mutex_, as every use of mac_.
    Tag tagOf(uint64_t node, DriveShareID share, uint64_t generation) const;
    // Evicts the least recently used entries whose node is not spared.
    void trim(const std::unordered_set<uint64_t>& spared);

    mutable std::mutex mutex_;
    // The key lives only in the MAC's context, which the library wipes when it is dropped or rekeyed.
    mutable platform::KeyedHMACSHA256 mac_;
    uint64_t generation_ = 0;
    std::unordered_map<Tag, Entry, TagHash> entries_;
    uint64_t useCounter_ = 0;
    const int64_t maximumEntries_;
    std::function<std::unordered_set<uint64_t>()> nodesInUse_;
};

// The results of GETFH, SAVEFH and RESTOREFH; each throws NFS4Error (nofilehandle, restorefh).
Bytes getFileHandleResult(NFS4Operation operation, const std::optional<NFS4FileHandle>& current);
Bytes saveFileHandleResult(NFS4Operation operation, const std::optional<NFS4FileHandle>& current,
                           std::optional<NFS4FileHandle>& saved);
Bytes restoreFileHandleResult(NFS4Operation operation, std::optional<NFS4FileHandle>& current,
                              const std::optional<NFS4FileHandle>& saved);

}  // namespace ferrovel
