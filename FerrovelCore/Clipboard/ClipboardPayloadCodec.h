#pragma once
#include <cstdint>
#include <exception>
#include <optional>

#include "FerrovelCore/Bytes.h"

#include "FerrovelCore/Codec/DecodeError.h"

namespace ferrovel {

// How a second-version representation's payload is packed.
enum class ClipboardCompressionAlgorithm : uint8_t { none = 0, lzfse = 1 };

std::optional<ClipboardCompressionAlgorithm> ClipboardCompressionAlgorithmFromRaw(uint8_t raw);

// Why a payload could not be unpacked. No payload: nothing partial is ever returned.
class ClipboardCompressionError : public DecodeError {
public:
    enum class Kind : uint8_t { declaredSizeOutOfRange, sizeMismatch, corrupt };

    explicit ClipboardCompressionError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    // The case name, e.g. "corrupt".
    const char* what() const noexcept override;
    bool operator==(const ClipboardCompressionError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

// One-shot LZFSE packing of clipboard representations, on whole buffers sized up front.
struct ClipboardPayloadCodec {
    struct Compressed {
        ClipboardCompressionAlgorithm algorithm = ClipboardCompressionAlgorithm::none;
        Bytes payload;
        bool operator==(const Compressed&) const = default;
    };

    // LZFSE when that makes the bytes strictly shorter, else the input unchanged under `none`.
    // Never fails.
    static Compressed compress(ByteView data);

    // The original bytes. The declared size must be 1 to limit, and the payload must unpack to
    // exactly that many bytes; at most limit + 1 bytes are ever allocated. Throws
    // ClipboardCompressionError.
    static Bytes decompress(ByteView payload, ClipboardCompressionAlgorithm algorithm,
                            int64_t declaredByteCount, int64_t limit);
};

}  // namespace ferrovel
