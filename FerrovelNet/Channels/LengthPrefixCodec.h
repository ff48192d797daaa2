#pragma once
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "FerrovelCore/Bytes.h"

namespace ferrovel {

// What can go wrong with a framed stream. The codec throws only frameTooLarge; channels report a
// violation with the case's name as its reason text.
class ChannelError : public std::exception {
public:
    enum class Kind : uint8_t { frameTooLarge, closed, malformed };

    explicit ChannelError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    // "frameTooLarge", "closed", "malformed".
    const char* what() const noexcept override;
    bool operator==(const ChannelError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

// Frames on every TLS stream between two Macs: a 4-byte big-endian payload length, then the payload.
// No magic, version or checksum at this layer; the payload's codec carries those.
namespace LengthPrefixCodec {

// The largest control and reliable-input payload, on both the sending and the receiving side.
inline constexpr uint64_t maxTLSFrame = 4096;

// 4 length bytes, then the payload. A payload of 2^32 bytes or more stops the process.
Bytes frame(ByteView payload);
// The same bytes; the form every channel's send path uses.
Bytes frameData(ByteView payload);

// The first frame's payload, removed with its header from the front of `buffer`; nothing (and
// `buffer` untouched) while the frame is incomplete. Throws ChannelError(frameTooLarge) as soon as
// an announced length above maxFrame is readable, before any of its payload has arrived.
std::optional<Bytes> parse(Bytes& buffer, uint64_t maxFrame);

struct ParsedFrame {
    Bytes payload;
    size_t next = 0;  // the offset just past the frame
    bool operator==(const ParsedFrame&) const = default;
};
// The frame starting at `offset`, without touching `buffer`; nothing while it is incomplete
// (including an offset at or past the end). Throws like parse.
std::optional<ParsedFrame> parseAt(ByteView buffer, size_t offset, uint64_t maxFrame);

}  // namespace LengthPrefixCodec

// The receive side every stream channel shares: bytes are appended, every whole frame is cut out and
// handed on in stream order, and the consumed prefix is removed once per pass. Used only on the
// owning channel's queue.
class FrameReceiveBuffer {
public:
    // What the payload handler decided about one frame.
    struct Verdict {
        // Set when the frame is fatal to the stream: the teardown reason ("undecodable BulkRecord").
        std::optional<std::string> fatalReason;
        static Verdict keepGoing() { return {}; }
        static Verdict fatal(std::string reason) { return {std::move(reason)}; }
    };
    // Why a pass stopped the stream.
    struct Violation {
        std::string reason;
        size_t bytes = 0;
        bool operator==(const Violation&) const = default;
    };
    using PayloadHandler = std::function<Verdict(Bytes payload)>;
    // The same over a view of the payload in the buffer, valid only during the call: the channels
    // decode from it without copying the payload first.
    using PayloadViewHandler = std::function<Verdict(ByteView payload)>;

    // releaseStorageWhenEmpty: a fully consumed buffer is replaced by a fresh one instead of being
    // cleared, giving its storage back (worth it where frames are megabytes long).
    explicit FrameReceiveBuffer(uint64_t limit, bool releaseStorageWhenEmpty = false)
        : limit_(limit), releaseStorageWhenEmpty_(releaseStorageWhenEmpty) {}

    void append(ByteView data);
    // The same; an empty buffer adopts the bytes instead of copying them, and one that holds the
    // start of a frame takes from them only the rest of that frame, adopting what follows once the
    // frame has been handed on (a large read is not copied behind a partial frame).
    void append(Bytes&& data);
    // Hands every whole frame to `handler`, in order. An announced length above the limit stops the
    // pass with "frameTooLarge" and the unconsumed byte count (the offending header included), leaving
    // the buffer as it is; a fatal verdict stops it with its reason and the payload length. The index
    // moves past each frame before it is handed on, whatever the verdict. Compacts after a full pass.
    std::optional<Violation> drain(const PayloadHandler& handler);
    // The same pass, handing each payload as a view into the buffer.
    std::optional<Violation> drainViews(const PayloadViewHandler& handler);
    // How many more bytes complete the frame at the read index once its length is readable (0 when a
    // whole frame is waiting or the length is over the limit); 1 while the length is still short.
    size_t bytesToCompleteFrame() const;

    // The bytes held, from the start of the unconsumed frames' storage; between an append and the
    // next pass a read held back behind a partial frame is not part of it yet.
    const Bytes& buffer() const { return buffer_; }
    size_t readIndex() const { return readIndex_; }
    uint64_t limit() const { return limit_; }

private:
    void compact();
    // Makes the held-back read the buffer (or, should the buffer still hold bytes, appends it).
    void takeHeldBack();
    uint64_t limit_;
    bool releaseStorageWhenEmpty_;
    Bytes buffer_;
    size_t readIndex_ = 0;
    // A read whose first heldBackIndex_ bytes completed the frame at the buffer's end: it becomes the
    // buffer once that frame has been handed on. Empty otherwise.
    Bytes heldBack_;
    size_t heldBackIndex_ = 0;
};

}  // namespace ferrovel
