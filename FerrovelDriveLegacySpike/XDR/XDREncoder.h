#pragma once
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Codec/BinaryWriter.h"

namespace ferrovel {

// Builds one XDR body (RFC 4506): big-endian words, opaques padded with zeros to four bytes. It never
// throws while building; the first field it refuses is latched and surfaces from encodedData().
class XDREncoder {
public:
    // The longest variable-length field written.
    static constexpr int64_t maximumOpaqueBytes = 16'777'216;

    // The refused field: its length and the limit it broke (always maximumOpaqueBytes).
    class Failure : public std::exception {
    public:
        Failure(int64_t byteCount, int64_t maximum);
        int64_t byteCount() const { return byteCount_; }
        int64_t maximum() const { return maximum_; }
        const char* what() const noexcept override { return text_.c_str(); }
        bool operator==(const Failure& other) const {
            return byteCount_ == other.byteCount_ && maximum_ == other.maximum_;
        }

    private:
        int64_t byteCount_;
        int64_t maximum_;
        std::string text_;
    };

    XDREncoder() = default;
    // Room for that many bytes up front, for a caller that knows the size it is about to write.
    explicit XDREncoder(int64_t reserving) : writer_(reserving) {}

    void append(uint32_t value) { writer_.writeUInt32(value); }
    // High word first; signed values (times, offsets) go by their bit pattern.
    void append(uint64_t value) { writer_.writeUInt64(value); }
    // Length word, the bytes, zero padding. Over maximumOpaqueBytes: a zero length, and the failure latched.
    void appendOpaque(ByteView bytes);
    // The UTF-8 bytes as an opaque; no normalisation.
    void appendString(std::string_view text);
    // Bytes spliced in as they are (an already encoded body).
    void appendRaw(ByteView bytes) { writer_.writeRawBytes(bytes); }

    // The body so far; throws the latched Failure instead when a field was refused.
    Bytes encodedData() const;
    // Hands the body over without the failure check; for callers that test failure() themselves.
    const Bytes& data() const { return writer_.bytes(); }
    // Moves the body out, as data() without the copy; the encoder is empty afterwards.
    Bytes take() { return writer_.take(); }
    const std::optional<Failure>& failure() const { return failure_; }
    size_t size() const { return writer_.bytes().size(); }

private:
    BinaryWriter writer_;
    std::optional<Failure> failure_;
};

}  // namespace ferrovel
