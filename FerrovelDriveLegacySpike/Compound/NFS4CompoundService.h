#pragma once
// The NFSv4.0 program of the loopback server: credentials, the COMPOUND loop with its current and saved
// handles, the pseudo file system above the export ("/ferrovel/<secret>/<volume>") and the operations
// that walk, name and describe objects and establish clients. The served store, the handle table and
// the state table are thread-safe on their own; the service keeps only the parent records under a lock
// of its own, and every handler runs synchronously on the transport's worker threads (or, over a store
// that never waits, where the transport read the call).
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4AppleDouble.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4AttributeTrace.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4Attributes.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4FileHandle.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4StateTable.h"
#include "FerrovelDriveLegacySpike/RPC/RPCService.h"
#include "FerrovelDriveLegacySpike/XDR/XDRDecoder.h"
#include "FerrovelDriveMountKit/Store/DriveStore.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

// Each byte as its two lower-case hexadecimal digits, in order; callers join them without a separator.
std::vector<std::string> hexDigitPairs(ByteView bytes);

class NFS4CompoundService final : public RPCService {
public:
    static constexpr std::string_view defaultVolumeName = "Ferrovel Drive";
    // The eight ASCII bytes "Ferrovel" as a big-endian number: every object's fsid major.
    static constexpr uint64_t fsidMajor = 0x4665'7272'6F76'656Cull;
    // The parent records kept for LOOKUPP, and how many go at once when they are full.
    static constexpr size_t maximumParentRecords = 8'192;
    static constexpr size_t parentRecordsEvicted = 1'024;

    // One COMPOUND's handles and the size of the results encoded so far.
    struct Context {
        std::optional<NFS4FileHandle> current;
        std::optional<NFS4FileHandle> saved;
        int64_t replyBytes = 0;
        // The bytes of an opaque that ends the result just returned, whose length word is its last
        // word: the loop puts them and their padding behind it as buffers of their own, so a READ's
        // file bytes, held where the store keeps them, are not copied on their way to the socket.
        std::vector<HeldBytes> trailingOpaque;
        // What keeps the call's bytes alive, and their length: a WRITE that is most of its call
        // hands the store its data held, not to be copied.
        std::shared_ptr<const void> callHolder;
        size_t callBytes = 0;
    };
    // A COMPOUND's reply body: the head and the results, then what follows a large trailing opaque.
    struct CompoundBody {
        Bytes first;
        std::vector<HeldBytes> rest{};
    };
    struct ParentRecord {
        DriveNodeID node;
        DriveShareID share;
        bool operator==(const ParentRecord&) const = default;
    };
    struct CredentialRefusal {
        std::string text;
        uint32_t authStat = 0;
        bool operator==(const CredentialRefusal&) const = default;
    };
    // An operation: called with the decoder after the operation number; returns its whole result
    // (number, status, body) or throws.
    using Handler = Bytes (NFS4CompoundService::*)(NFS4Operation, XDRDecoder&, Context&);

    // nowMs is the wall clock (milliseconds since 1970) that leases and server-set times use; the
    // attribute trace (none: no trace) sees every attribute encode of a GETATTR or READDIR.
    NFS4CompoundService(std::shared_ptr<DriveStore> store, ByteView exportSecret, std::string_view volumeName,
                        bool splitExportRootChildren, std::shared_ptr<NFS4FileHandleTable> handles,
                        std::shared_ptr<NFS4StateTable> state, std::function<uint64_t()> nowMs,
                        std::shared_ptr<NFS4AttributeTrace> attributeTrace);

    static std::string exportPath(ByteView secret, std::string_view volumeName);
    // The volume name made one safe path component.
    static std::string volumeComponent(std::string_view name);
    static std::optional<CredentialRefusal> credentialRefusal(const RPCAuthSys& credentials,
                                                              uint32_t serverUID);

    uint32_t program() const override;
    RPCVersionRange supportedVersions() const override;
    bool repliesAtOnce(const RPCRequest& request) const override;
    RPCRequestSerialisation serialisation(const RPCRequest& request) const override;
    RPCReply reply(const RPCRequest& request) override;

    // Parent directories of directories, for LOOKUPP; the least recently used go first when full.
    void rememberParent(DriveNodeID node, DriveNodeID parent, DriveShareID share);
    // The record of a node; none while nothing was ever dropped, NFS4Error(fhexpired) once records were
    // dropped, since the missing one may have been among them.
    std::optional<ParentRecord> parentOf(DriveNodeID node);
    size_t parentRecordCount() const;

    NFS4AttributeContext attributeContext(const NFS4FileHandle& handle);
    // The side-file image of a node's extended attributes; empty when it has none.
    Bytes appleDoubleImage(DriveNodeID base);
    // Makes the node's extended attributes those of a parsed image (a fork the parser skipped for its
    // size is left as it is); ends any declared side-file length first. Throws the first store error.
    void applyAppleDoubleAttributes(const NFS4AppleDouble::Parsed& image, DriveNodeID base);
    // Stages a WRITE of a side file in its open; returns the bytes written. Two writes never interleave
    // between reading the staged bytes and storing them back, and no store call runs under that lock.
    int64_t stageAppleDoubleWrite(DriveNodeID base, const NFS4StateID& stateID, uint64_t offset,
                                  ByteView data);
    // Gives back what released opens held in the store: their locks, then their handles. Never throws.
    void releaseOpens(const std::vector<NFS4ReleasedOpen>& released);

    const Bytes& writeVerifier() const { return writeVerifier_; }
    const Bytes& cookieSecret() const { return cookieSecret_; }
    uint32_t serverUID() const { return serverUID_; }
    const std::string& ownerName() const { return ownerName_; }
    const std::string& groupName() const { return groupName_; }
    DriveStore& store() { return *store_; }
    NFS4FileHandleTable& handles() { return *handles_; }
    NFS4StateTable& state() { return *state_; }
    uint64_t nowMs() const { return nowMs_(); }
    // The COMPOUNDs run since the service was made (each accepted call, whatever its status).
    uint64_t compoundsRun() const { return compoundsRun_.load(std::memory_order_relaxed); }

private:
    static const std::unordered_map<uint32_t, Handler>& dispatchTable();

    // The reply body in parts: a large trailing opaque stays in the buffer it was read into.
    CompoundBody runCompound(const HeldBytes& body);
    Bytes runOperation(uint32_t operation, XDRDecoder& d, Context& context);

    NFS4FileHandle handleOf(NFS4Target target, DriveShareID share);
    DriveShareID childShare(DriveShareID directoryShare, DriveNodeID child) const;
    DriveNodeID checkedNode(DriveNodeID node) const;

    Bytes putRootFileHandle(NFS4Operation op, XDRDecoder& d, Context& context);
    Bytes putFileHandle(NFS4Operation op, XDRDecoder& d, Context& context);
    Bytes getFileHandle(NFS4Operation op, XDRDecoder& d, Context& context);
    Bytes saveFileHandle(NFS4Operation op, XDRDecoder& d, Context& context);
    Bytes restoreFileHandle(NFS4Operation op, XDRDecoder& d, Context& context);
    Bytes lookup(NFS4Operation op, XDRDecoder& d, Context& context);
    Bytes lookupParent(NFS4Operation op, XDRDecoder& d, Context& context);
    Bytes securityInfo(NFS4Operation op, XDRDecoder& d, Context& context);
    Bytes access(NFS4Operation op, XDRDecoder& d, Context& context);
    Bytes setClientID(NFS4Operation op, XDRDecoder& d, Context& context);
    Bytes confirmClientID(NFS4Operation op, XDRDecoder& d, Context& context);
    Bytes renew(NFS4Operation op, XDRDecoder& d, Context& context);
    Bytes getAttributes(NFS4Operation op, XDRDecoder& d, Context& context);
    Bytes setAttributes(NFS4Operation op, XDRDecoder& d, Context& context);
    Bytes open(NFS4Operation op, XDRDecoder& d, Context& context);
    Bytes openConfirm(NFS4Operation op, XDRDecoder& d, Context& context);
    Bytes close(NFS4Operation op, XDRDecoder& d, Context& context);
    Bytes read(NFS4Operation op, XDRDecoder& d, Context& context);
    Bytes write(NFS4Operation op, XDRDecoder& d, Context& context);
    Bytes commit(NFS4Operation op, XDRDecoder& d, Context& context);
    Bytes create(NFS4Operation op, XDRDecoder& d, Context& context);
    Bytes remove(NFS4Operation op, XDRDecoder& d, Context& context);
    Bytes rename(NFS4Operation op, XDRDecoder& d, Context& context);
    Bytes readDirectory(NFS4Operation op, XDRDecoder& d, Context& context);
    Bytes lock(NFS4Operation op, XDRDecoder& d, Context& context);
    Bytes testLock(NFS4Operation op, XDRDecoder& d, Context& context);
    Bytes unlock(NFS4Operation op, XDRDecoder& d, Context& context);
    Bytes releaseLockOwner(NFS4Operation op, XDRDecoder& d, Context& context);

    // encodeAttributes, seen by the attribute trace when there is one.
    NFS4EncodedAttributes tracedAttributes(const NFS4AttributeMask& requested, const NFS4AttributeContext& context);

    // READDIR's cookie verifiers: a store directory's follows its attributes; one serves every pseudo
    // directory. Both change with the service object.
    Bytes cookieVerifier(DriveNodeID directory);
    Bytes pseudoCookieVerifier() const;
    // One entry4 (value-follows, cookie, name, attributes) of a listing.
    Bytes encodeDirectoryEntry(const DriveDirectoryEntry& entry, const NFS4FileHandle& directory,
                               uint64_t cookie, const NFS4AttributeMask& requested,
                               const DriveCapacity& capacity);

    // Where a listing goes on after one entry of a reply: `skip` entries into the store page that
    // starts after `from` (from the start without it).
    struct ListingResume {
        std::optional<DriveDirectoryCursor> from;
        uint32_t skip = 0;
    };
    // The resume points of one READDIR reply's entries, in order; a cookie names the reply and the
    // entry's index in it.
    struct ListingReply {
        DriveNodeID directory;
        std::vector<ListingResume> resumes;
    };
    // The replies whose cookies are still honoured; the oldest goes first.
    static constexpr size_t keptListingReplies = 4096;
    uint64_t reserveListingReply(DriveNodeID directory);
    void fillListingReply(uint64_t reply, std::vector<ListingResume> resumes);
    // The resume point of a cookie this service issued for the directory; none when it is unknown.
    std::optional<ListingResume> listingResume(uint64_t cookie, DriveNodeID directory) const;

    const std::shared_ptr<DriveStore> store_;
    const std::shared_ptr<NFS4FileHandleTable> handles_;
    const std::shared_ptr<NFS4StateTable> state_;
    const std::function<uint64_t()> nowMs_;
    const std::shared_ptr<NFS4AttributeTrace> attributeTrace_;
    const Bytes exportSecretComponent_;
    const Bytes volumeNameComponent_;
    const bool splitExportRootChildren_;
    const uint32_t serverUID_;
    const std::string ownerName_;
    const std::string groupName_;
    const Bytes cookieSecret_;
    const Bytes writeVerifier_;
    std::atomic<uint64_t> compoundsRun_{0};
    const platform::Logger log_{"app.ferrovel", "drive-mount"};

    std::mutex stagingMutex_;  // the read-modify-write of staged side-file bytes
    mutable std::mutex parentsMutex_;
    std::list<DriveNodeID> parentOrder_;  // most recently used first
    struct ParentSlot {
        ParentRecord record;
        std::list<DriveNodeID>::iterator position;
    };
    std::unordered_map<DriveNodeID, ParentSlot> parents_;
    bool parentsEvicted_ = false;

    mutable std::mutex listingsMutex_;
    uint64_t nextListingReply_ = 1;
    std::deque<uint64_t> listingReplyOrder_;  // oldest first
    std::unordered_map<uint64_t, ListingReply> listingReplies_;
};

}  // namespace ferrovel
