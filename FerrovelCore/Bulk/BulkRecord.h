#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Codec/WireError.h"

namespace ferrovel {

// The first byte of every record on the bulk channel.
enum class BulkTag : uint8_t { start = 1, chunk = 2, end = 3, cancel = 4 };

std::optional<BulkTag> BulkTagFromRaw(uint8_t raw);

// Why a file is being sent.
enum class BulkOrigin : uint8_t { clipboard = 1, drag = 2, notchDrop = 3, nativeDragRepresentation = 4 };

std::optional<BulkOrigin> BulkOriginFromRaw(uint8_t raw);

// Opens one file's transfer. relPath is the sender's name for the file inside its batch; the receiver
// cleans it with PathSanitizer before it touches the file system.
struct BulkStart {
    uint64_t transferID = 0;
    uint64_t batchID = 0;
    uint32_t batchCount = 0;
    uint32_t batchIndex = 0;
    std::string relPath;
    std::string uti;
    uint64_t totalBytes = 0;
    BulkOrigin origin = BulkOrigin::clipboard;
    uint64_t pullOfferID = 0;    // the clipboard offer this file answers when pulled
    uint32_t pullFileIndex = 0;  // the file's index within that offer
    bool operator==(const BulkStart&) const = default;
};

// Some of a file's bytes, numbered by seq within the transfer.
struct BulkChunk {
    uint64_t transferID = 0;
    uint32_t seq = 0;
    Bytes bytes;
    bool operator==(const BulkChunk&) const = default;
};

// Closes a transfer with the SHA-256 digest of the whole file (32 bytes on the wire).
struct BulkEnd {
    uint64_t transferID = 0;
    Bytes sha256;
    bool operator==(const BulkEnd&) const = default;
};

// Abandons a transfer of a batch.
struct BulkCancel {
    uint64_t transferID = 0;
    uint64_t batchID = 0;
    bool operator==(const BulkCancel&) const = default;
};

// One record of the bulk channel: a 1-byte tag, then the fields big-endian, no magic, version or
// padding. Each record travels as one length-prefixed frame.
struct BulkRecord {
    using Payload = std::variant<BulkStart, BulkChunk, BulkEnd, BulkCancel>;
    Payload payload;

    BulkRecord() : payload(BulkCancel{}) {}
    BulkRecord(BulkStart start) : payload(std::move(start)) {}
    BulkRecord(BulkChunk chunk) : payload(std::move(chunk)) {}
    BulkRecord(BulkEnd end) : payload(std::move(end)) {}
    BulkRecord(BulkCancel cancel) : payload(cancel) {}
    bool operator==(const BulkRecord&) const = default;

    BulkTag tag() const;

    // The payload when the record is of that case, else null.
    template <typename Case>
    const Case* as() const {
        return std::get_if<Case>(&payload);
    }

    // The record's bytes. Every string and byte array must be shorter than 4 GiB.
    Bytes encode() const;
    // The record as the one length-prefixed frame it travels in, written in a single buffer (the
    // same bytes as LengthPrefix::frame(encode())).
    Bytes encodeFramed() const;
    // The record at the start of one frame; bytes after its last field are ignored. Throws WireError
    // and never returns a partial record. Lengths are bounded by the frame itself.
    static BulkRecord decode(ByteView frame);
};

}  // namespace ferrovel
