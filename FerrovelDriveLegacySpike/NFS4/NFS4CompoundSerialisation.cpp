/*
 * Walks the argument bytes of a COMPOUND once, without running anything, and returns a copy of the
 * handle that was current at its WRITE. Only the current and saved handles are tracked, as the raw
 * bytes the client sent. Arguments are skipped by fixed length, so each length must match the
 * operation's layout exactly: after a wrong one, the bytes that follow would be read as operation
 * numbers.
 */
#include "FerrovelDriveLegacySpike/NFS4/NFS4CompoundSerialisation.h"

#include "FerrovelDriveLegacySpike/NFS4/NFS4Protocol.h"
#include "FerrovelDriveLegacySpike/XDR/XDRDecoder.h"

namespace ferrovel {
namespace {

// The classifier's own reads: any shortfall or bad length is Unmodelled, never a protocol error.
class Reader {
public:
    explicit Reader(ByteView bytes) : d_(bytes) {}
    uint32_t word() {
        try {
            return d_.uint32();
        } catch (const XDRError&) {
            throw NFS4CompoundSerialisation::Unmodelled();
        }
    }
    void skip(int64_t count) {
        try {
            d_.raw(count);
        } catch (const XDRError&) {
            throw NFS4CompoundSerialisation::Unmodelled();
        }
    }
    ByteView opaque(int64_t maximum) {
        try {
            return d_.opaque(maximum);
        } catch (const XDRError&) {
            throw NFS4CompoundSerialisation::Unmodelled();
        }
    }
    void bitmap() {
        const uint32_t count = word();
        // Checked before skipping, so an oversized count is refused whatever bytes follow it.
        if (count > NFS4Limits::attributeBitmapWords)
            throw NFS4CompoundSerialisation::Unmodelled();
        skip(int64_t{count} * 4);
    }
    bool atEnd() const { return d_.isAtEnd(); }

private:
    XDRDecoder d_;
};

}  // namespace

std::optional<Bytes> NFS4CompoundSerialisation::writeKey(ByteView arguments) {
    Reader r(arguments);
    r.opaque(NFS4Limits::tagBytes);
    // The minor version; only 0 is modelled.
    if (r.word() != 0)
        throw Unmodelled();
    const uint32_t count = r.word();
    if (count > NFS4Limits::operationsPerCompound)
        throw Unmodelled();
    // An empty current means that no handle bytes are known at this point.
    std::optional<Bytes> current, saved, key;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t op = r.word();
        if (op == NFS4Operation::access.rawValue) {
            r.skip(4);
        } else if (op == NFS4Operation::commit.rawValue) {
            // An offset of 8 bytes and a count of 4.
            r.skip(12);
        } else if (op == NFS4Operation::getattr.rawValue) {
            r.bitmap();
        } else if (op == NFS4Operation::getfh.rawValue || op == NFS4Operation::lookupp.rawValue ||
                   op == NFS4Operation::readlink.rawValue) {
        } else if (op == NFS4Operation::lookup.rawValue) {
            r.opaque(NFS4Limits::nameBytes);
        } else if (op == NFS4Operation::putfh.rawValue) {
            ByteView handle = r.opaque(NFS4Limits::fileHandleBytes);
            current = Bytes(handle.begin(), handle.end());
        } else if (op == NFS4Operation::putpubfh.rawValue || op == NFS4Operation::putrootfh.rawValue) {
            // These operations carry no handle bytes, so a WRITE straight after one has no key and
            // is Unmodelled.
            current.reset();
        } else if (op == NFS4Operation::read.rawValue) {
            // A stateid of 16 bytes, an offset of 8 and a count of 4.
            r.skip(28);
        } else if (op == NFS4Operation::readdir.rawValue) {
            // Cookie and verifier of 8 bytes each, then two 4-byte counts; the attribute bitmap
            // follows.
            r.skip(24);
            r.bitmap();
        } else if (op == NFS4Operation::renew.rawValue) {
            r.skip(8);
        } else if (op == NFS4Operation::restorefh.rawValue) {
            current = saved;
        } else if (op == NFS4Operation::savefh.rawValue) {
            saved = current;
        } else if (op == NFS4Operation::write.rawValue) {
            // A stateid of 16 bytes, an offset of 8 and the 4-byte stability; the data follows as
            // an opaque.
            r.skip(28);
            r.opaque(NFS4Limits::writeBytes);
            // A second WRITE is refused even through the same handle, as one key stands for one
            // WRITE.
            if (!current || key)
                throw Unmodelled();
            key = current;
        } else {
            throw Unmodelled();
        }
    }
    if (!r.atEnd())
        throw Unmodelled();
    return key;
}

}  // namespace ferrovel
