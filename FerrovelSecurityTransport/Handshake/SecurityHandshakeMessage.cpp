/*
 * Turns handshake messages into bytes and back, and cuts a byte stream into messages. Outbound,
 * encode() writes the magic, the kind byte and the fields, and the frame codec puts a length in
 * front. Inbound, the stream decoder collects bytes, parseAt() finds each complete frame and
 * decode() reads its payload. Both directions enforce the same field sizes and must keep the same
 * field order. Failures of the shared reader are rethrown as SecurityWireError, so callers of
 * decode() deal with one error type.
 */
#include "FerrovelSecurityTransport/Handshake/SecurityHandshakeMessage.h"

#include "FerrovelCore/Codec/LengthPrefix.h"

namespace ferrovel {
namespace P = SecurityHandshakeProtocol;

// The range must follow the enum: 1 to 5 convert, while 0 and 6 give nothing. A new failure code
// needs the upper bound raised as well.
std::optional<SecurityHandshakeFailure> SecurityHandshakeFailureFromRaw(uint8_t raw) {
    if (raw >= 1 && raw <= 5)
        return static_cast<SecurityHandshakeFailure>(raw);
    return std::nullopt;
}

// The text is built here so that what() can be noexcept and just return a pointer. For example,
// truncated(4, 2) reads "truncated: needed 4 bytes, 2 available".
SecurityWireError::SecurityWireError(Kind kind, int64_t first, int64_t second, std::string message)
    : kind_(kind), first_(first), second_(second), message_(std::move(message)) {
    switch (kind_) {
        case Kind::truncated:
            text_ = "truncated: needed " + std::to_string(first_) + " bytes, " + std::to_string(second_) +
                    " available";
            break;
        case Kind::unknownTag:
            text_ = "unknown security handshake kind " + std::to_string(first_);
            break;
        case Kind::lengthOverflow:
            text_ = "length " + std::to_string(first_) + " exceeds the " + std::to_string(second_) +
                    " bytes remaining";
            break;
        case Kind::invalidValue:
            // Copies the member, because the parameter of nearly the same name has already been
            // moved from.
            text_ = message_;
            break;
    }
}
SecurityWireError SecurityWireError::truncated(int64_t needed, int64_t available) {
    // Slots a kind does not use are zero or empty in each of these factories, so equality depends
    // on the meaningful values alone.
    return {Kind::truncated, needed, available, {}};
}
SecurityWireError SecurityWireError::unknownTag(uint8_t tag) {
    return {Kind::unknownTag, tag, 0, {}};
}
SecurityWireError SecurityWireError::lengthOverflow(int64_t declared, int64_t remaining) {
    return {Kind::lengthOverflow, declared, remaining, {}};
}
SecurityWireError SecurityWireError::invalidValue(std::string message) {
    return {Kind::invalidValue, 0, 0, std::move(message)};
}

namespace {
// The shared reader's errors, in the handshake's own terms.
template <typename F>
auto translated(F&& read) -> decltype(read()) {
    // The result passes through unchanged; only a WireError is converted. Without this it would
    // escape decode(), which promises SecurityWireError.
    try {
        return read();
    } catch (const WireError& e) {
        switch (e.kind()) {
            case WireError::Kind::truncated:
                throw SecurityWireError::truncated(e.first(), e.second());
            case WireError::Kind::lengthOverflow:
                throw SecurityWireError::lengthOverflow(e.first(), e.second());
            case WireError::Kind::unknownTag:
                throw SecurityWireError::unknownTag(e.tag());
            case WireError::Kind::invalidValue:
                // The shared reader's own wording is replaced by this fixed text.
                throw SecurityWireError::invalidValue("data length exceeds limit");
        }
        // Reached only for a kind outside the four cases; the original error then goes on as it
        // is.
        throw;
    }
}

std::string wrongLength(const char* field) {
    return std::string("invalid ") + field + " length";
}

void requireLength(const Bytes& bytes, size_t expected, const char* field) {
    if (bytes.size() != expected)
        throw SecurityWireError::invalidValue(wrongLength(field));
}

// The length serves as the upper limit for readData(), and requireLength() then catches blocks
// that are too short. For a 16-byte nonce, a block of 17 fails in readData() and a block of 15
// fails in the check after it.
Bytes readExact(SecurityBinaryReader& reader, size_t length, const char* field) {
    Bytes bytes = reader.readData(length);
    requireLength(bytes, length, field);
    return bytes;
}

// Borrows the string's memory, so the string must outlive the view.
ByteView view(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
}  // namespace

uint8_t SecurityBinaryReader::readUInt8() {
    return translated([&] { return reader_.readUInt8(); });
}
uint16_t SecurityBinaryReader::readUInt16() {
    return translated([&] { return reader_.readUInt16(); });
}
uint32_t SecurityBinaryReader::readUInt32() {
    return translated([&] { return reader_.readUInt32(); });
}
Bytes SecurityBinaryReader::readData(uint64_t maxLength) {
    return translated([&] { return reader_.readData(maxLength); });
}

// One overload per alternative, so a new payload type without one does not compile. The variant's
// index cannot stand in for the kind: Failure has index 6 but kind 8, and Complete index 7 but
// kind 7.
SecurityHandshakeMessage::Kind SecurityHandshakeMessage::kind() const {
    struct Visitor {
        Kind operator()(const Negotiate&) const { return Kind::negotiate; }
        Kind operator()(const PairCommit&) const { return Kind::pairCommit; }
        Kind operator()(const PairReveal&) const { return Kind::pairReveal; }
        Kind operator()(const PairSasConfirm&) const { return Kind::pairSasConfirm; }
        Kind operator()(const SessionKeyOffer&) const { return Kind::sessionKeyOffer; }
        Kind operator()(const SessionKeyAccept&) const { return Kind::sessionKeyAccept; }
        Kind operator()(const Failure&) const { return Kind::failure; }
        Kind operator()(const Complete&) const { return Kind::complete; }
    };
    return std::visit(Visitor{}, payload);
}

Bytes SecurityHandshakeMessage::encode() const {
    SecurityBinaryWriter w(static_cast<int64_t>(P::maxMessageBytes));
    w.writeUInt32(P::magic);
    w.writeUInt8(static_cast<uint8_t>(kind()));
    // Complete has no fields and matches no branch, so its message is 5 bytes long: the 4 of the
    // magic and the kind.
    if (auto* m = as<Negotiate>()) {
        w.writeUInt16(m->version);
    } else if (auto* m = as<PairCommit>()) {
        requireLength(m->commitment, P::commitmentBytes, "commitment");
        w.writeData(m->commitment);
    } else if (auto* m = as<PairReveal>()) {
        requireLength(m->ephPublicKey, P::publicKeyBytes, "ephemeral public key");
        requireLength(m->nonce, P::nonceBytes, "nonce");
        requireLength(m->tlsFingerprint, P::fingerprintBytes, "TLS fingerprint");
        // decode() refuses an empty machineID, so it is refused here too; an empty deviceName is
        // allowed. The limits count bytes, not characters: a name of 100 three-byte characters is
        // 300 bytes and exceeds 255.
        if (m->machineID.empty() || m->machineID.size() > P::maxMachineIDBytes)
            throw SecurityWireError::invalidValue("machineID length");
        if (m->deviceName.size() > P::maxDeviceNameBytes)
            throw SecurityWireError::invalidValue("deviceName length");
        // This order is the wire format; decode() reads the fields in the same sequence.
        w.writeData(m->ephPublicKey);
        w.writeData(m->nonce);
        w.writeData(m->tlsFingerprint);
        w.writeData(view(m->machineID));
        w.writeData(view(m->deviceName));
    } else if (auto* m = as<PairSasConfirm>()) {
        w.writeUInt8(m->accepted ? 1 : 0);
    } else if (auto* m = as<SessionKeyOffer>()) {
        requireLength(m->publicKey, P::publicKeyBytes, "session offer public key");
        w.writeData(m->publicKey);
    } else if (auto* m = as<SessionKeyAccept>()) {
        requireLength(m->publicKey, P::publicKeyBytes, "session accept public key");
        w.writeData(m->publicKey);
    } else if (auto* m = as<Failure>()) {
        w.writeUInt8(static_cast<uint8_t>(m->code));
    }
    // With the present limits the largest message is a pairReveal of 488 bytes: 5 + 36 + 20 + 36 +
    // 132 + 259, each block including its 4-byte count. The check matters once a field or a limit
    // grows.
    if (w.bytes().size() > P::maxMessageBytes)
        throw SecurityWireError::invalidValue("security handshake message exceeds limit");
    return w.take();
}

// Carries any version; neither this nor decode() compares it with P::version.
SecurityHandshakeMessage SecurityHandshakeMessage::negotiate(uint16_t version) {
    return {Negotiate{version}};
}
// The factories check no lengths. A field of the wrong size shows up in encode(), where the
// channel's send() turns the error into a violation.
SecurityHandshakeMessage SecurityHandshakeMessage::pairCommit(Bytes commitment) {
    return {PairCommit{std::move(commitment)}};
}
SecurityHandshakeMessage SecurityHandshakeMessage::pairReveal(Bytes ephPublicKey, Bytes nonce, Bytes tlsFingerprint,
                                                              std::string machineID, std::string deviceName) {
    return {PairReveal{std::move(ephPublicKey), std::move(nonce), std::move(tlsFingerprint), std::move(machineID),
                       std::move(deviceName)}};
}
SecurityHandshakeMessage SecurityHandshakeMessage::pairSasConfirm(bool accepted) {
    return {PairSasConfirm{accepted}};
}
SecurityHandshakeMessage SecurityHandshakeMessage::sessionKeyOffer(Bytes key) {
    return {SessionKeyOffer{std::move(key)}};
}
SecurityHandshakeMessage SecurityHandshakeMessage::sessionKeyAccept(Bytes key) {
    return {SessionKeyAccept{std::move(key)}};
}
SecurityHandshakeMessage SecurityHandshakeMessage::failure(SecurityHandshakeFailure code) {
    return {Failure{code}};
}
SecurityHandshakeMessage SecurityHandshakeMessage::complete() {
    return {Complete{}};
}

// The stream decoder already caps frames at the same limit, so the first check counts for callers
// that pass bytes directly. Input shorter than 4 bytes fails as truncated, not as a bad magic.
SecurityHandshakeMessage SecurityHandshakeMessage::decode(ByteView bytes) {
    if (bytes.size() > P::maxMessageBytes)
        throw SecurityWireError::invalidValue("security handshake message exceeds limit");
    SecurityBinaryReader r(bytes);
    if (r.readUInt32() != P::magic)
        throw SecurityWireError::invalidValue("bad security handshake magic");
    const uint8_t kind = r.readUInt8();
    // The lambda lets each case return its message while the check for trailing bytes below still
    // runs for all of them.
    auto payload = [&]() -> SecurityHandshakeMessage {
        // The case numbers repeat the values of Kind and must change with them.
        switch (kind) {
            case 1:
                return negotiate(r.readUInt16());
            case 2:
                return pairCommit(readExact(r, P::commitmentBytes, "commitment"));
            case 3: {
                PairReveal reveal;
                reveal.ephPublicKey = readExact(r, P::publicKeyBytes, "ephemeral public key");
                reveal.nonce = readExact(r, P::nonceBytes, "nonce");
                reveal.tlsFingerprint = readExact(r, P::fingerprintBytes, "TLS fingerprint");
                Bytes machineID = r.readData(P::maxMachineIDBytes);
                // readData() enforces just the upper limit, so the empty case needs its own test.
                if (machineID.empty())
                    throw SecurityWireError::invalidValue("empty machineID");
                // Checked on the raw bytes before they become strings, so a decoded PairReveal
                // holds valid UTF-8 in both names.
                if (!isValidUTF8(machineID))
                    throw SecurityWireError::invalidValue("invalid machineID UTF-8");
                Bytes deviceName = r.readData(P::maxDeviceNameBytes);
                if (!isValidUTF8(deviceName))
                    throw SecurityWireError::invalidValue("invalid deviceName UTF-8");
                reveal.machineID.assign(machineID.begin(), machineID.end());
                reveal.deviceName.assign(deviceName.begin(), deviceName.end());
                return {std::move(reveal)};
            }
            case 4: {
                const uint8_t flag = r.readUInt8();
                // Accepts just 0 and 1, so a stray value such as 2 is not taken for consent.
                if (flag > 1)
                    throw SecurityWireError::invalidValue("invalid SAS confirmation boolean");
                return pairSasConfirm(flag == 1);
            }
            case 5:
                return sessionKeyOffer(readExact(r, P::publicKeyBytes, "session offer public key"));
            case 6:
                return sessionKeyAccept(readExact(r, P::publicKeyBytes, "session accept public key"));
            case 7:
                return complete();
            case 8: {
                // Converted through the range check, not by a cast, so no value outside the enum
                // reaches a Failure.
                auto code = SecurityHandshakeFailureFromRaw(r.readUInt8());
                if (!code)
                    throw SecurityWireError::invalidValue("unknown security handshake failure");
                return failure(*code);
            }
            default:
                throw SecurityWireError::unknownTag(kind);
        }
    }();
    // A complete message of 6 bytes leaves one byte unread here and is refused.
    if (r.remaining() != 0)
        throw SecurityWireError::invalidValue("trailing security handshake bytes");
    return payload;
}

Bytes SecurityFrameCodec::frame(ByteView payload) {
    return frameData(payload);
}

// The length counts the payload without itself: a 5-byte complete message becomes a 9-byte frame
// that begins 0, 0, 0, 5. The text is the error for a payload too long for 32 bits.
Bytes SecurityFrameCodec::frameData(ByteView payload) {
    return LengthPrefix::frame(payload, "security frame payload of 4 GiB or more cannot be framed");
}

// Consumes nothing itself; the caller continues at nextOffset, or retries the same offset once
// more bytes are there.
std::optional<SecurityFrameCodec::Parsed> SecurityFrameCodec::parseAt(ByteView bytes, size_t offset,
                                                                      size_t maxFrame) {
    const auto scan = LengthPrefix::scan(bytes, offset, maxFrame);
    if (scan.status == LengthPrefix::Scan::Status::tooLarge)
        throw SecurityFrameError();
    if (scan.status == LengthPrefix::Scan::Status::incomplete)
        return std::nullopt;
    // The payload is copied out, so the result stays valid when the caller's buffer changes. For a
    // 5-byte payload at offset 0, the copy covers bytes 4 to 8 and nextOffset is 9.
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(scan.payloadOffset);
    Parsed parsed;
    parsed.payload.assign(begin, begin + static_cast<std::ptrdiff_t>(scan.length));
    parsed.nextOffset = scan.next;
    return parsed;
}

// A frame may span calls. If 9 bytes arrive as 6 and then 3, the first call returns nothing and
// keeps 6; the second returns one message and leaves the buffer empty.
std::vector<SecurityHandshakeMessage> SecurityHandshakeStreamDecoder::append(ByteView bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    std::vector<SecurityHandshakeMessage> messages;
    // Compacting once per call, whatever happens, keeps partial frames in one growing buffer.
    struct Compact {
        SecurityHandshakeStreamDecoder& d;
        ~Compact() {
            // Erasing once at the end moves the leftover bytes once, not once per frame. With two
            // 9-byte frames and 3 bytes of a third, 18 bytes go and 3 stay at the front.
            if (d.readIndex_ > 0) {
                d.buffer_.erase(d.buffer_.begin(),
                                d.buffer_.begin() + static_cast<std::ptrdiff_t>(d.readIndex_));
                d.readIndex_ = 0;
            }
        }
    } compact{*this};
    while (auto parsed = SecurityFrameCodec::parseAt(buffer_, readIndex_, P::maxMessageBytes)) {
        // Advanced before decode(), so a frame that fails to decode still counts as consumed when
        // Compact runs.
        readIndex_ = parsed->nextOffset;
        messages.push_back(SecurityHandshakeMessage::decode(parsed->payload));
    }
    // The messages own their bytes, so the erase that follows on return does not touch them.
    return messages;
}

}  // namespace ferrovel
