#include "FerrovelCore/Clipboard/ClipboardPayloadCodec.h"

#include <limits>

#include "platform/Compression/Compression.h"

namespace ferrovel {

using platform::CompressionAlgorithm;

std::optional<ClipboardCompressionAlgorithm> ClipboardCompressionAlgorithmFromRaw(uint8_t raw) {
    if (raw <= 1)
        return static_cast<ClipboardCompressionAlgorithm>(raw);
    return std::nullopt;
}

const char* ClipboardCompressionError::what() const noexcept {
    switch (kind_) {
        case Kind::declaredSizeOutOfRange:
            return "declaredSizeOutOfRange";
        case Kind::sizeMismatch:
            return "sizeMismatch";
        case Kind::corrupt:
            return "corrupt";
    }
    return "clipboard compression error";
}

ClipboardPayloadCodec::Compressed ClipboardPayloadCodec::compress(ByteView data) {
    const auto unchanged = [&] {
        return Compressed{ClipboardCompressionAlgorithm::none, Bytes(data.begin(), data.end())};
    };
    if (data.empty())
        return unchanged();
    // Output as large as the input: anything that does not fit would not be worth sending.
    Bytes buffer(data.size());
    const size_t written = platform::compressionEncodeBuffer(buffer.data(), buffer.size(), data.data(),
                                                             data.size(), CompressionAlgorithm::lzfse);
    if (written == 0 || written >= data.size())
        return unchanged();
    buffer.resize(written);
    return {ClipboardCompressionAlgorithm::lzfse, std::move(buffer)};
}

Bytes ClipboardPayloadCodec::decompress(ByteView payload, ClipboardCompressionAlgorithm algorithm,
                                        int64_t declaredByteCount, int64_t limit) {
    using Kind = ClipboardCompressionError::Kind;
    // The size is checked against the caller's limit before anything is allocated; a declared size
    // whose buffer (D + 1) cannot be formed is out of range whatever the limit.
    if (declaredByteCount < 1 || declaredByteCount > limit ||
        declaredByteCount == std::numeric_limits<int64_t>::max())
        throw ClipboardCompressionError(Kind::declaredSizeOutOfRange);
    const size_t declared = static_cast<size_t>(declaredByteCount);

    if (algorithm == ClipboardCompressionAlgorithm::none) {
        if (payload.size() != declared)
            throw ClipboardCompressionError(Kind::sizeMismatch);
        return Bytes(payload.begin(), payload.end());
    }

    if (payload.empty())
        throw ClipboardCompressionError(Kind::corrupt);
    // One byte of room beyond the declared size shows a payload that unpacks to more.
    Bytes buffer(declared + 1);
    const size_t written = platform::compressionDecodeBuffer(buffer.data(), buffer.size(), payload.data(),
                                                             payload.size(), CompressionAlgorithm::lzfse);
    if (written == 0)
        throw ClipboardCompressionError(Kind::corrupt);
    if (written != declared)
        throw ClipboardCompressionError(Kind::sizeMismatch);
    buffer.resize(declared);
    return buffer;
}

}  // namespace ferrovel
