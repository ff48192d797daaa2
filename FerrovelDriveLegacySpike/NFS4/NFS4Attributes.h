#pragma once
// The NFSv4 file attributes the server reports and accepts, and their translation from and to the
// drive store's attribute types.

#include <cstdint>
#include <string>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4Protocol.h"
#include "FerrovelDriveMountKit/Store/DriveStoreTypes.h"

namespace ferrovel {

namespace NFS4Attribute {
inline constexpr uint32_t supportedAttrs = 0, type = 1, fhExpireType = 2, change = 3, size = 4,
                          linkSupport = 5, symlinkSupport = 6, namedAttr = 7, fsid = 8, uniqueHandles = 9,
                          leaseTime = 10, rdattrError = 11, fileHandle = 19, fileID = 20, filesFree = 22,
                          filesTotal = 23, maxName = 29, maxRead = 30, maxWrite = 31, mode = 33,
                          numLinks = 35, owner = 36, ownerGroup = 37, spaceAvail = 42, spaceFree = 43,
                          spaceTotal = 44, spaceUsed = 45, timeAccess = 47, timeAccessSet = 48,
                          timeCreate = 50, timeMetadata = 52, timeModify = 53, timeModifySet = 54;
// The reported attributes in ascending order. Clients that read the values by position (and ignore
// the returned bitmap) expect space_used and time_metadata among them.
const std::vector<uint32_t>& supported();
// The attributes a client may set; time_access_set and time_modify_set are write-only.
bool isSettable(uint32_t attribute);
}  // namespace NFS4Attribute

// An attribute bitmap4 (at most four words, so numbers 0 to 127). Equality compares the words exactly.
struct NFS4AttributeMask {
    std::vector<uint32_t> words;
    bool operator==(const NFS4AttributeMask&) const = default;

    NFS4AttributeMask() = default;
    // Cut to the first four words.
    explicit NFS4AttributeMask(std::vector<uint32_t> words);
    static NFS4AttributeMask ofAttributes(const std::vector<uint32_t>& attributes);

    void insert(uint32_t attribute);
    bool isEmpty() const;
    bool contains(uint32_t attribute) const;
    std::vector<uint32_t> attributeNumbers() const;
    NFS4AttributeMask intersection(const std::vector<uint32_t>& attributes) const;
};

// The object whose attributes are encoded.
struct NFS4AttributeContext {
    Bytes fileHandle;
    uint64_t fileID = 0;
    NFS4FileType type = NFS4FileType::regular;
    DriveNodeAttributes attributes;
    uint64_t fsidMajor = 0;
    uint64_t fsidMinor = 0;
    DriveCapacity capacity;
    std::string ownerName;
    std::string groupName;

    // Changes whenever size, modification or creation time or link count changes.
    uint64_t changeID() const;
    // 0755 for directories, 0644 otherwise.
    uint32_t mode() const;
};

// A drive date (seconds since 2001) in whole nanoseconds, saturated; 0 when not finite.
uint64_t driveDateNanoseconds(double secondsSince2001);

struct NFS4EncodedAttributes {
    NFS4AttributeMask mask;  // the attributes actually written
    Bytes values;            // their XDR values, in ascending order
};

// The requested attributes that are supported, encoded from the context. Throws XDREncoder::Failure only.
NFS4EncodedAttributes encodeAttributes(const NFS4AttributeMask& requested,
                                       const NFS4AttributeContext& context);

// A decoded settable fattr4: the change to make and every attribute that was read.
struct NFS4SettableAttributes {
    DriveAttributeUpdate update;
    NFS4AttributeMask acknowledged;
    bool operator==(const NFS4SettableAttributes&) const = default;
};

// Reads the attr_vals of SETATTR, OPEN and CREATE. nowMs (wall clock, since 1970) is what
// SET_TO_SERVER_TIME4 sets. Throws NFS4Error: attrnotsupp, inval, or badxdr for values cut short or
// left over.
NFS4SettableAttributes decodeSettableAttributes(const NFS4AttributeMask& mask, ByteView values,
                                                uint64_t nowMs);
inline NFS4SettableAttributes decodeCreateAttributes(const NFS4AttributeMask& mask, ByteView values,
                                                     uint64_t nowMs) {
    return decodeSettableAttributes(mask, values, nowMs);
}

}  // namespace ferrovel
