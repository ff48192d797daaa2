/*
 * Translates between the store's node attributes and the XDR value lists that NFSv4 calls carry
 * next to an attribute bitmap. The values have no tags or lengths of their own, so the bitmap
 * alone says which bytes belong to which attribute, and both directions work in ascending
 * attribute number. encodeAttributes walks the supported list and returns the values together with
 * the mask of what it wrote. decodeSettableAttributes walks the client's mask, reads each value in
 * turn from one shared decoder, and collects the store update and the mask of attributes it
 * accepted.
 */
#include "FerrovelDriveLegacySpike/NFS4/NFS4Attributes.h"

#include <algorithm>
#include <cmath>

#include "FerrovelDriveLegacySpike/NFS4/NFS4XDR.h"
#include "FerrovelDriveLegacySpike/XDR/XDRDecoder.h"
#include "FerrovelDriveLegacySpike/XDR/XDREncoder.h"

namespace ferrovel {

namespace NFS4Attribute {

// encodeAttributes writes values in the order of this list, so it must stay ascending. A number
// added here also needs a case in that switch, or its bit would be reported with no value behind
// it and the client would misread everything after.
const std::vector<uint32_t>& supported() {
    static const std::vector<uint32_t> list = {
        supportedAttrs, type,         fhExpireType,  change,    size,        linkSupport, symlinkSupport,
        namedAttr,      fsid,         uniqueHandles, leaseTime, rdattrError, fileHandle,  fileID,
        filesFree,      filesTotal,   maxName,       maxRead,   maxWrite,    mode,        numLinks,
        owner,          ownerGroup,   spaceAvail,    spaceFree, spaceTotal,  spaceUsed,   timeAccess,
        timeCreate,     timeMetadata, timeModify,
    };
    return list;
}

// A number accepted here needs a case in decodeSettableAttribute that reads its value in full.
// Without one its bytes stay in the stream and are taken for the next attribute's value.
bool isSettable(uint32_t attribute) {
    switch (attribute) {
        case size:
        case mode:
        case owner:
        case ownerGroup:
        case timeAccessSet:
        case timeCreate:
        case timeModifySet:
            return true;
        default:
            return false;
    }
}

}  // namespace NFS4Attribute

NFS4AttributeMask::NFS4AttributeMask(std::vector<uint32_t> w) : words(std::move(w)) {
    if (words.size() > 4)
        words.resize(4);
}

NFS4AttributeMask NFS4AttributeMask::ofAttributes(const std::vector<uint32_t>& attributes) {
    NFS4AttributeMask mask;
    for (uint32_t a : attributes)
        mask.insert(a);
    return mask;
}

void NFS4AttributeMask::insert(uint32_t attribute) {
    // Larger numbers are dropped silently, which keeps a mask built by insertion within four
    // words.
    if (attribute >= 128)
        return;
    // Attribute 53 lands in word 1, bit 21 (53 = 32 + 21).
    const size_t word = attribute / 32;
    if (words.size() <= word)
        words.resize(word + 1, 0);
    words[word] |= 1u << (attribute % 32);
}

bool NFS4AttributeMask::isEmpty() const {
    // True for a mask with no words as well as for one whose words are all zero, although those
    // two do not compare equal.
    return std::all_of(words.begin(), words.end(), [](uint32_t w) { return w == 0; });
}

bool NFS4AttributeMask::contains(uint32_t attribute) const {
    const size_t word = attribute / 32;
    // The bounds test comes first, so a number beyond the stored words is simply absent and
    // nothing is read past the end.
    return word < words.size() && (words[word] & (1u << (attribute % 32))) != 0;
}

// Ascending by construction: words {16, 2} give 4 and then 33. decodeSettableAttributes relies on
// this order to match values with attributes.
std::vector<uint32_t> NFS4AttributeMask::attributeNumbers() const {
    std::vector<uint32_t> numbers;
    for (size_t w = 0; w < words.size(); ++w) {
        for (uint32_t bit = 0; bit < 32; ++bit) {
            if (words[w] & (1u << bit))
                numbers.push_back(static_cast<uint32_t>(w * 32 + bit));
        }
    }
    return numbers;
}

NFS4AttributeMask NFS4AttributeMask::intersection(const std::vector<uint32_t>& attributes) const {
    NFS4AttributeMask result;
    for (uint32_t a : attributes) {
        if (contains(a))
            result.insert(a);
    }
    return result;
}

uint64_t driveDateNanoseconds(double secondsSince2001) {
    if (!std::isfinite(secondsSince2001))
        return 0;
    // Fractions of a nanosecond are cut towards zero, so dates before 2001 round up.
    const double nanos = std::trunc(secondsSince2001 * 1e9);
    // As a double this literal is exactly 2^63, the first value an int64_t cannot hold, hence >=.
    // Converting an out-of-range double to an integer is undefined, so both ends are tested before
    // the cast.
    if (nanos >= 9.223372036854775807e18)
        return ~uint64_t{0};
    // -2^63 itself still fits an int64_t, so this comparison is strict.
    if (nanos < -9.223372036854775808e18)
        return 0;
    // Going through int64_t keeps dates before 2001 defined: they wrap modulo 2^64, so -1.5
    // seconds becomes 2^64 - 1500000000.
    return static_cast<uint64_t>(static_cast<int64_t>(nanos));
}

// Folds the four values into one number, wrapping modulo 2^64. The multiplier is odd, so
// multiplying by it loses nothing, and a change to just one of the folded values always gives a
// different result. The order of the steps matters: changing it would give every object a new
// change ID.
uint64_t NFS4AttributeContext::changeID() const {
    constexpr uint64_t prime = 1'099'511'628'211ull;
    const uint64_t m = driveDateNanoseconds(attributes.modificationDate);
    const uint64_t c = driveDateNanoseconds(attributes.creationDate);
    return ((m * prime + attributes.size) * prime + c) * prime + attributes.linkCount;
}

// Depends on the kind alone, which is why decodeSettableAttribute reads a client's mode and drops
// it.
uint32_t NFS4AttributeContext::mode() const {
    return type == NFS4FileType::directory ? 0755 : 0644;
}

NFS4EncodedAttributes encodeAttributes(const NFS4AttributeMask& requested,
                                       const NFS4AttributeContext& context) {
    namespace A = NFS4Attribute;
    XDREncoder e;
    NFS4AttributeMask written;
    const DriveNodeAttributes& attrs = context.attributes;
    const DriveCapacity& capacity = context.capacity;
    for (uint32_t attribute : A::supported()) {
        // A requested attribute outside the supported list is no error: it gets neither a value
        // nor a bit in the returned mask.
        if (!requested.contains(attribute))
            continue;
        written.insert(attribute);
        switch (attribute) {
            case A::supportedAttrs:
                appendBitmap(e, NFS4AttributeMask::ofAttributes(A::supported()).words);
                break;
            case A::type:
                e.append(static_cast<uint32_t>(context.type));
                break;
            case A::fhExpireType:
                e.append(NFS4FileHandleExpiry::volatileAny);
                break;
            case A::change:
                e.append(context.changeID());
                break;
            case A::size:
            case A::spaceUsed:
                e.append(attrs.size);
                break;
            case A::linkSupport:
            case A::symlinkSupport:
            case A::namedAttr:
                appendBool(e, false);
                break;
            case A::fsid:
                e.append(context.fsidMajor);
                e.append(context.fsidMinor);
                break;
            case A::uniqueHandles:
                appendBool(e, true);  // a node has one handle per share under one key
                break;
            case A::leaseTime:
                e.append(NFS4Limits::leaseSeconds);
                break;
            case A::rdattrError:
                appendStatus(e, NFS4Status::ok);
                break;
            case A::fileHandle:
                e.appendOpaque(context.fileHandle);
                break;
            case A::fileID:
                e.append(context.fileID);
                break;
            case A::filesFree:
                e.append(capacity.freeFiles);
                break;
            case A::filesTotal:
                e.append(capacity.totalFiles);
                break;
            case A::maxName:
                // The argument's type decides how many bytes append writes. This value is 32 bits
                // wide in the protocol, while the read and write limits below are 64.
                e.append(static_cast<uint32_t>(NFS4Limits::nameBytes));
                break;
            case A::maxRead:
                // The smaller of the store's limit and the server's own, so a client is never told
                // of a larger read than either allows.
                e.append(std::min<uint64_t>(capacity.maximumReadBytes, NFS4Limits::readBytes));
                break;
            case A::maxWrite:
                e.append(std::min<uint64_t>(capacity.maximumWriteBytes, NFS4Limits::writeBytes));
                break;
            case A::mode:
                e.append(context.mode());
                break;
            case A::numLinks:
                e.append(attrs.linkCount);
                break;
            case A::owner:
                e.appendString(context.ownerName);
                break;
            case A::ownerGroup:
                e.appendString(context.groupName);
                break;
            case A::spaceAvail:
            case A::spaceFree:
                e.append(capacity.freeBytes);
                break;
            case A::spaceTotal:
                e.append(capacity.totalBytes);
                break;
            case A::timeAccess:  // the store keeps no access time
            case A::timeMetadata:
            case A::timeModify:
                appendTime(e, nfs4TimeOfDriveDate(attrs.modificationDate));
                break;
            case A::timeCreate:
                appendTime(e, nfs4TimeOfDriveDate(attrs.creationDate));
                break;
            default:
                break;
        }
    }
    return {std::move(written), e.encodedData()};
}

namespace {

// Reads one settable attribute's value into result. Throws NFS4Error (inval) or XDRError.
void decodeSettableAttribute(uint32_t attribute, XDRDecoder& d, double now, NFS4SettableAttributes& result) {
    namespace A = NFS4Attribute;
    // Reads from the stream only when called, so a time is consumed just on the paths where the
    // client sent one.
    auto clientTime = [&d] {
        const NFS4Time t = decodeTime(d);
        return nfs4Date(t.seconds, t.nanoseconds);
    };
    switch (attribute) {
        case A::size:
            result.update.size = d.uint64();
            break;
        case A::mode:
            // The value must be read even though it is unused, since the next attribute starts
            // right after it.
            d.uint32();  // modes are fixed by kind
            break;
        case A::owner:
        case A::ownerGroup:
            d.string(NFS4Limits::opaqueLimitBytes);  // ownership is not changed
            break;
        case A::timeAccessSet:
        case A::timeModifySet: {
            // This word says what follows: nothing for server time, a full time for client time.
            const uint32_t how = d.uint32();
            if (how == NFS4TimeHow::toServerTime) {
                if (attribute == A::timeModifySet)
                    result.update.modificationDate = now;
            } else if (how == NFS4TimeHow::toClientTime) {
                // Read for the access time too, to move past it; only the modification time
                // reaches the update.
                const double date = clientTime();
                if (attribute == A::timeModifySet)
                    result.update.modificationDate = date;
            } else {
                throw NFS4Error(NFS4Status::inval);
            }
            break;
        }
        case A::timeCreate:
            result.update.creationDate = clientTime();
            break;
        default:
            break;
    }
}

}  // namespace

NFS4SettableAttributes decodeSettableAttributes(const NFS4AttributeMask& mask, ByteView values,
                                                uint64_t nowMs) {
    namespace A = NFS4Attribute;
    XDRDecoder d(values);
    NFS4SettableAttributes result;
    // The division is done in floating point, so 1500 ms counts as 1.5 s and the fraction
    // survives.
    const double now = static_cast<double>(nowMs) / 1000.0 - static_cast<double>(driveEpochSince1970Seconds);
    for (uint32_t attribute : mask.attributeNumbers()) {
        // Thrown before the value is read, because the length of an unknown value cannot be known.
        // Attributes already decoded are lost with result, so the caller never sees half an
        // update.
        if (!A::isSettable(attribute))
            throw NFS4Error(NFS4Status::attrnotsupp);
        try {
            decodeSettableAttribute(attribute, d, now, result);
        } catch (const XDRError&) {
            throw NFS4Error(NFS4Status::badxdr);  // values cut short or a string too long
        }
        // Also set for mode, owner, group and access time, which are accepted but leave the update
        // as it was.
        result.acknowledged.insert(attribute);
    }
    // Every settable attribute's value is read above, so bytes left over mean the values and the
    // mask disagree.
    if (!d.isAtEnd())
        throw NFS4Error(NFS4Status::badxdr);
    return result;
}

}  // namespace ferrovel
