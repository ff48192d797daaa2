#pragma once
#include <cstdint>
#include <string>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Codec/BinaryReader.h"
#include "FerrovelDriveLegacySpike/XDR/XDRError.h"

namespace ferrovel {

// Reads one XDR record front to back. It reads a view of the record without copying it: the bytes
// must outlive the decoder. Every declared length is compared with the caller's limit and with the
// bytes present before anything is taken; a failed word or run read leaves the cursor where it was.
class XDRDecoder {
public:
    explicit XDRDecoder(ByteView record) : reader_(record) {}
    explicit XDRDecoder(const Bytes& record) : XDRDecoder(ByteView(record)) {}
    XDRDecoder(Bytes&&) = delete;  // would read a temporary after it is gone

    uint32_t uint32();
    uint64_t uint64();
    // A variable-length opaque of at most `maximum` bytes, without its padding (padding is not checked).
    ByteView opaque(int64_t maximum);
    // An opaque holding strict UTF-8.
    std::string string(int64_t maximumUTF8Bytes);
    // Exactly count bytes, no length word and no padding.
    ByteView raw(int64_t count);

    int64_t cursor() const { return reader_.cursor(); }
    int64_t remainingByteCount() const { return reader_.remaining(); }
    bool isAtEnd() const { return reader_.atEnd(); }
    // The unread tail as a view of the record; the cursor moves to the end.
    ByteView remainder();

private:
    void need(int64_t count) const;
    BinaryReader reader_;
};

}  // namespace ferrovel
