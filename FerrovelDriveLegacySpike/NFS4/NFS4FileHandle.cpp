/*
 * Issues and checks the file handles clients hold: 8 bytes of big-endian generation, then a
 * 32-byte tag computed over share, node and generation. The tag does not reveal the pair, so a
 * table maps it back, and a handle whose entry was evicted is stale until handle() is called for
 * that pair again. One mutex guards the entries, the use counter, the generation, the MAC and the
 * callback. NFS4Target turns targets into pairs and back, and the functions at the end build the
 * results of GETFH, SAVEFH and RESTOREFH.
 */
#include "FerrovelDriveLegacySpike/NFS4/NFS4FileHandle.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "FerrovelCore/Codec/BigEndian.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4XDR.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

// The pseudo kinds ignore share and use small fixed numbers under the reserved one. A side file is
// its base node with the top bit set, so base 5 gives 0x8000000000000005; real node numbers must
// therefore leave that bit clear.
std::pair<uint64_t, DriveShareID> NFS4Target::pair(DriveShareID share) const {
    switch (kind) {
        case Kind::pseudoRoot:
            return {0, DriveShareID::pseudoFilesystem};
        case Kind::pseudoExport:
            return {1, DriveShareID::pseudoFilesystem};
        case Kind::pseudoVolume:
            return {2, DriveShareID::pseudoFilesystem};
        case Kind::store:
            return {node.rawValue, share};
        case Kind::appleDouble:
            return {node.rawValue | sideFileBit, share};
    }
    return {0, DriveShareID::pseudoFilesystem};
}

NFS4Target NFS4Target::fromPair(uint64_t node, DriveShareID share) {
    // Tested first, since 0, 1 and 2 mean the pseudo nodes only under this share.
    if (share == DriveShareID::pseudoFilesystem) {
        if (node == 0)
            return pseudoRoot();
        if (node == 1)
            return pseudoExport();
        return pseudoVolume();
    }
    if (node & sideFileBit)
        return appleDouble(DriveNodeID{node & ~sideFileBit});
    return store(DriveNodeID{node});
}

bool constantTimeEqualOverLonger(ByteView a, ByteView b) {
    const size_t n = std::max(a.size(), b.size());
    // Starting at 1 for unequal lengths matters because of the zero padding: {7} and {7, 0} would
    // otherwise compare equal. volatile keeps the compiler from ending the loop early.
    volatile uint8_t difference = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t x = i < a.size() ? a[i] : 0;
        const uint8_t y = i < b.size() ? b[i] : 0;
        difference = static_cast<uint8_t>(difference | (x ^ y));
    }
    return difference == 0;
}

size_t NFS4FileHandleTable::TagHash::operator()(const Tag& t) const noexcept {
    uint64_t h;
    // Eight bytes are enough to pick a bucket; the map still compares whole tags.
    std::memcpy(&h, t.data(), sizeof h);  // the tag is already uniformly random
    return static_cast<size_t>(h);
}

namespace {

// A fresh random key, wiped once it is handed over.
class RandomKey {
public:
    RandomKey() { platform::secureRandomFill(bytes_); }
    ~RandomKey() {
        // Plain writes to memory about to be released could be optimised away; volatile ones are
        // kept.
        volatile uint8_t* k = bytes_.data();
        for (size_t i = 0; i < bytes_.size(); ++i)
            k[i] = 0;
    }
    RandomKey(const RandomKey&) = delete;
    RandomKey& operator=(const RandomKey&) = delete;
    ByteView view() const { return bytes_; }

private:
    std::array<uint8_t, 32> bytes_{};
};

}  // namespace

NFS4FileHandleTable::NFS4FileHandleTable(int64_t maximumEntries)
    : mac_(RandomKey().view()), maximumEntries_(std::max<int64_t>(1, maximumEntries)) {
    uint8_t g[8];
    platform::secureRandomFill(g);
    generation_ = loadUInt64BE(g);
}

NFS4FileHandleTable::Tag NFS4FileHandleTable::tagOf(uint64_t node, DriveShareID share,
                                                    uint64_t generation) const {
    // Fixed offsets mean that two different triples cannot produce the same message.
    uint8_t message[24];
    storeBigEndian(share.rawValue, message);
    storeBigEndian(node, message + 8);
    storeBigEndian(generation, message + 16);
    return mac_.authenticate(message);
}

void NFS4FileHandleTable::spareNodes(std::function<std::unordered_set<uint64_t>()> nodesInUse) {
    std::lock_guard lock(mutex_);
    nodesInUse_ = std::move(nodesInUse);
}

Bytes NFS4FileHandleTable::handle(uint64_t node, DriveShareID share) {
    Bytes out(handleBytes);
    std::function<std::unordered_set<uint64_t>()> nodesInUse;
    {
        std::lock_guard lock(mutex_);
        const Tag tag = tagOf(node, share, generation_);
        ++useCounter_;
        if (auto it = entries_.find(tag); it != entries_.end()) {
            it->second.lastUsed = useCounter_;
        } else {
            entries_.emplace(tag, Entry{node, share, generation_, useCounter_});
            if (static_cast<int64_t>(entries_.size()) > maximumEntries_)
                nodesInUse = nodesInUse_ ? nodesInUse_ : [] { return std::unordered_set<uint64_t>(); };
        }
        // Written under the same lock as the tag, so invalidateAll cannot change the generation
        // between the two.
        storeBigEndian(generation_, out.data());
        std::copy(tag.begin(), tag.end(), out.begin() + 8);
    }
    // Full: the nodes in use are asked with the table's lock released, then the table is trimmed.
    if (nodesInUse) {
        const auto spared = nodesInUse();
        std::lock_guard lock(mutex_);
        trim(spared);
    }
    return out;
}

void NFS4FileHandleTable::trim(const std::unordered_set<uint64_t>& spared) {
    // Checked again because another thread may have trimmed the table while the lock was released.
    if (static_cast<int64_t>(entries_.size()) <= maximumEntries_)
        return;
    // Removing an eighth at once spares a full scan on each new handle: a limit of 800 drops 100
    // entries, a limit below 8 drops one.
    const int64_t wanted = maximumEntries_ < 8 ? 1 : maximumEntries_ / 8;
    std::vector<std::pair<uint64_t, Tag>> byAge;
    byAge.reserve(entries_.size());
    for (const auto& [tag, entry] : entries_) {
        if (!spared.contains(entry.node))
            byAge.emplace_back(entry.lastUsed, tag);
    }
    // With nearly every entry spared the table stays over its size, by at most the nodes in use.
    const int64_t remove = std::min<int64_t>(wanted, static_cast<int64_t>(byAge.size()));
    // Must return here, as the position remove - 1 below would lie before the start.
    if (remove == 0)
        return;
    // Only moves the oldest entries to the front, without a full sort; their order among
    // themselves does not matter.
    std::nth_element(byAge.begin(), byAge.begin() + remove - 1, byAge.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (int64_t i = 0; i < remove; ++i)
        entries_.erase(byAge[static_cast<size_t>(i)].second);
}

std::pair<uint64_t, DriveShareID> NFS4FileHandleTable::resolve(ByteView handle) {
    // The length comes first because the reads below assume all 40 bytes.
    if (handle.size() != handleBytes)
        throw NFS4Error(NFS4Status::badhandle);
    std::lock_guard lock(mutex_);
    const uint64_t generation = loadUInt64BE(handle.data());
    Tag tag;
    std::copy(handle.begin() + 8, handle.end(), tag.begin());
    auto it = entries_.find(tag);
    // The tag is found by its own bytes alone, so a changed generation prefix has to be caught
    // here.
    if (it == entries_.end() || it->second.generation != generation)
        throw NFS4Error(NFS4Status::stale);
    // Recomputed under the present key. Entries from before invalidateAll are still in the map,
    // and this is where their handles fail.
    const Tag expected = tagOf(it->second.node, it->second.share, generation);
    if (!platform::constantTimeEqual(expected, tag))
        throw NFS4Error(NFS4Status::stale);
    // Resolving counts as use and puts off eviction.
    it->second.lastUsed = ++useCounter_;
    return {it->second.node, it->second.share};
}

void NFS4FileHandleTable::invalidateAll() {
    std::lock_guard lock(mutex_);
    mac_.rekey(RandomKey().view());
    ++generation_;
}

size_t NFS4FileHandleTable::entryCount() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

namespace {
// Operation number, then status: the whole result of an operation that returns no data.
Bytes okResult(NFS4Operation operation) {
    XDREncoder e;
    e.append(operation.rawValue);
    appendStatus(e, NFS4Status::ok);
    return e.encodedData();
}
}  // namespace

Bytes getFileHandleResult(NFS4Operation operation, const std::optional<NFS4FileHandle>& current) {
    if (!current)
        throw NFS4Error(NFS4Status::nofilehandle);
    XDREncoder e;
    e.append(operation.rawValue);
    appendStatus(e, NFS4Status::ok);
    e.appendOpaque(current->bytes);
    return e.encodedData();
}

Bytes saveFileHandleResult(NFS4Operation operation, const std::optional<NFS4FileHandle>& current,
                           std::optional<NFS4FileHandle>& saved) {
    if (!current)
        throw NFS4Error(NFS4Status::nofilehandle);
    // Reached only with a current handle, so a failed SAVEFH leaves the earlier saved one in
    // place.
    saved = current;
    return okResult(operation);
}

Bytes restoreFileHandleResult(NFS4Operation operation, std::optional<NFS4FileHandle>& current,
                              const std::optional<NFS4FileHandle>& saved) {
    if (!saved)
        throw NFS4Error(NFS4Status::restorefh);
    // Copied, not moved, so the same saved handle can be restored again.
    current = saved;
    return okResult(operation);
}

}  // namespace ferrovel
