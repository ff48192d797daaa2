#pragma once
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Codec/BinaryReader.h"
#include "FerrovelCore/Codec/BinaryWriter.h"

#include "FerrovelCore/Codec/DecodeError.h"

namespace ferrovel {

// The constants of the in-band security handshake that pairs two Macs over TLS.
namespace SecurityHandshakeProtocol {
inline constexpr uint32_t magic = 0x46534853;  // "FSHS"
inline constexpr uint16_t version = 1;
inline constexpr size_t maxMessageBytes = 512;
inline constexpr size_t commitmentBytes = 32;
inline constexpr size_t publicKeyBytes = 32;
inline constexpr size_t fingerprintBytes = 32;
inline constexpr size_t nonceBytes = 16;
inline constexpr size_t maxMachineIDBytes = 128;
inline constexpr size_t maxDeviceNameBytes = 255;
}  // namespace SecurityHandshakeProtocol

// Why a peer gave up, as a `failure` message carries it.
enum class SecurityHandshakeFailure : uint8_t {
    unsupportedVersion = 1,
    malformedMessage = 2,
    authenticationFailed = 3,
    rejectedByUser = 4,
    internalError = 5,
};
std::optional<SecurityHandshakeFailure> SecurityHandshakeFailureFromRaw(uint8_t raw);

// A handshake message that cannot be encoded or decoded. Equality compares the case and its payload.
class SecurityWireError : public DecodeError {
public:
    enum class Kind : uint8_t { truncated, unknownTag, lengthOverflow, invalidValue };

    static SecurityWireError truncated(int64_t needed, int64_t available);
    static SecurityWireError unknownTag(uint8_t tag);
    static SecurityWireError lengthOverflow(int64_t declared, int64_t remaining);
    static SecurityWireError invalidValue(std::string message);

    Kind kind() const { return kind_; }
    // truncated: needed / available; lengthOverflow: declared / remaining; unknownTag: tag in first.
    int64_t first() const { return first_; }
    int64_t second() const { return second_; }
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return text_.c_str(); }
    bool operator==(const SecurityWireError& o) const {
        return kind_ == o.kind_ && first_ == o.first_ && second_ == o.second_ && message_ == o.message_;
    }

private:
    SecurityWireError(Kind kind, int64_t first, int64_t second, std::string message);
    Kind kind_;
    int64_t first_ = 0;
    int64_t second_ = 0;
    std::string message_;
    std::string text_;
};

// A length prefix that announces more than the receiver accepts.
class SecurityFrameError : public DecodeError {
public:
    enum class Kind : uint8_t { frameTooLarge };
    explicit SecurityFrameError(Kind kind = Kind::frameTooLarge) : kind_(kind) {}
    Kind kind() const { return kind_; }
    const char* what() const noexcept override { return "security frame too large"; }
    bool operator==(const SecurityFrameError&) const = default;

private:
    Kind kind_;
};

// The handshake's big-endian writer, on the shared binary writer.
class SecurityBinaryWriter {
public:
    explicit SecurityBinaryWriter(int64_t reserving = 0) : writer_(reserving > 0 ? reserving : 0) {}
    void writeUInt8(uint8_t v) { writer_.writeUInt8(v); }
    void writeUInt16(uint16_t v) { writer_.writeUInt16(v); }
    void writeUInt32(uint32_t v) { writer_.writeUInt32(v); }
    // A 32-bit byte count, then the bytes.
    void writeData(ByteView data) { writer_.writeData(data); }
    const Bytes& bytes() const { return writer_.bytes(); }
    Bytes take() { return writer_.take(); }

private:
    BinaryWriter writer_;
};

// The handshake's big-endian reader, on the shared binary reader; it reads a view, so the bytes must
// outlive it. Every shortfall throws SecurityWireError without moving past the input.
class SecurityBinaryReader {
public:
    explicit SecurityBinaryReader(ByteView bytes) : reader_(bytes) {}
    explicit SecurityBinaryReader(const Bytes& bytes) : reader_(bytes) {}
    SecurityBinaryReader(Bytes&&) = delete;

    int64_t cursor() const { return reader_.cursor(); }
    int64_t remaining() const { return reader_.remaining(); }
    uint8_t readUInt8();
    uint16_t readUInt16();
    uint32_t readUInt32();
    // A data block of at most maxLength bytes; the limit is checked before the remaining count.
    Bytes readData(uint64_t maxLength);

private:
    BinaryReader reader_;
};

// One message of the security handshake.
struct SecurityHandshakeMessage {
    struct Negotiate {
        uint16_t version = 0;
        bool operator==(const Negotiate&) const = default;
    };
    struct PairCommit {
        Bytes commitment;
        bool operator==(const PairCommit&) const = default;
    };
    struct PairReveal {
        Bytes ephPublicKey;
        Bytes nonce;
        Bytes tlsFingerprint;
        std::string machineID;
        std::string deviceName;
        bool operator==(const PairReveal&) const = default;
    };
    struct PairSasConfirm {
        bool accepted = false;
        bool operator==(const PairSasConfirm&) const = default;
    };
    struct SessionKeyOffer {
        Bytes publicKey;
        bool operator==(const SessionKeyOffer&) const = default;
    };
    struct SessionKeyAccept {
        Bytes publicKey;
        bool operator==(const SessionKeyAccept&) const = default;
    };
    struct Failure {
        SecurityHandshakeFailure code = SecurityHandshakeFailure::internalError;
        bool operator==(const Failure&) const = default;
    };
    struct Complete {
        bool operator==(const Complete&) const = default;
    };
    enum class Kind : uint8_t {
        negotiate = 1,
        pairCommit = 2,
        pairReveal = 3,
        pairSasConfirm = 4,
        sessionKeyOffer = 5,
        sessionKeyAccept = 6,
        complete = 7,
        failure = 8,
    };
    using Payload = std::variant<Negotiate, PairCommit, PairReveal, PairSasConfirm, SessionKeyOffer,
                                 SessionKeyAccept, Failure, Complete>;

    Payload payload;
    bool operator==(const SecurityHandshakeMessage&) const = default;

    // The factories are defined out of line: every session header includes this one.
    static SecurityHandshakeMessage negotiate(uint16_t version);
    static SecurityHandshakeMessage pairCommit(Bytes commitment);
    static SecurityHandshakeMessage pairReveal(Bytes ephPublicKey, Bytes nonce, Bytes tlsFingerprint,
                                               std::string machineID, std::string deviceName);
    static SecurityHandshakeMessage pairSasConfirm(bool accepted);
    static SecurityHandshakeMessage sessionKeyOffer(Bytes key);
    static SecurityHandshakeMessage sessionKeyAccept(Bytes key);
    static SecurityHandshakeMessage failure(SecurityHandshakeFailure code);
    static SecurityHandshakeMessage complete();

    Kind kind() const;
    template <typename T>
    const T* as() const {
        return std::get_if<T>(&payload);
    }

    // The message's bytes ("FSHS", the kind byte, its payload). Throws SecurityWireError when a field
    // has the wrong size or the message would exceed 512 bytes.
    Bytes encode() const;
    // Exactly one message; anything malformed, unknown or trailing throws SecurityWireError.
    static SecurityHandshakeMessage decode(ByteView bytes);
};

// The 32-bit big-endian length-prefix framing of the TLS streams.
namespace SecurityFrameCodec {
Bytes frame(ByteView payload);
// The same bytes, built with their exact final size.
Bytes frameData(ByteView payload);
struct Parsed {
    Bytes payload;
    size_t nextOffset = 0;
    bool operator==(const Parsed&) const = default;
};
// One frame at offset: nothing when more bytes are needed; throws SecurityFrameError when the length
// announces more than maxFrame payload bytes, as soon as the 4 length bytes are there.
std::optional<Parsed> parseAt(ByteView bytes, size_t offset, size_t maxFrame);
}  // namespace SecurityFrameCodec

// Turns the bytes of one stream into handshake messages. After it has thrown it must not be used again.
class SecurityHandshakeStreamDecoder {
public:
    // Every complete message the bytes finish, in stream order. Throws SecurityFrameError or
    // SecurityWireError, dropping what this call had decoded.
    std::vector<SecurityHandshakeMessage> append(ByteView bytes);
    // Bytes held for a frame not yet complete.
    size_t bufferedBytes() const { return buffer_.size() - readIndex_; }

private:
    Bytes buffer_;
    size_t readIndex_ = 0;
};

}  // namespace ferrovel
