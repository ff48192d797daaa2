#pragma once
#include <cstdint>

#include "FerrovelCore/Bytes.h"

namespace ferrovel {

// The receiving end of one representation's bytes: begin, any number of chunks, finish; abort at any
// time, from any thread.
class DragDestinationByteReceiving {
public:
    virtual ~DragDestinationByteReceiving() = default;
    // Starts a new stream of the announced total.
    virtual void begin(uint64_t expectedBytes) = 0;
    // Takes one chunk; returns the number of bytes taken. May throw.
    virtual uint64_t receive(ByteView chunk) = 0;
    // Ends the stream against the expected 32-byte SHA-256; throws when length or digest differ.
    virtual void finish(ByteView sha256) = 0;
    // Discards what was received.
    virtual void abort() = 0;
    // The bytes were finished and put in place.
    virtual bool isComplete() const = 0;
};

}  // namespace ferrovel
