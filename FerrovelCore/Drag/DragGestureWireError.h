/*
 * Declares the error type for drag gesture payloads, a tagged value in which the kind decides
 * which payload accessor is meaningful. Callers obtain one only through the named static
 * factories, which pair each kind with its payload and prepare the message that what() returns.
 * Handlers can branch on the kind or compare whole errors, while logs use the text.
 */
#pragma once
#include <cstdint>
#include <exception>
#include <string>

#include "FerrovelCore/Drag/DragGestureRecord.h"

#include "FerrovelCore/Codec/DecodeError.h"

namespace ferrovel {

// Why a drag gesture payload could not be encoded or decoded.
class DragGestureWireError : public DecodeError {
public:
    // Adding a kind also calls for a factory below and a name in the source file's caseName().
    enum class Kind : uint8_t {
        badFamily,
        unsupportedVersion,
        unknownKind,
        payloadTooLarge,
        badMarker,
        invalidRecord,
        unknownRefusal,
        unknownOperation,
        unknownCancelReason,
        unknownOutcome,
        manifest,
        trailingBytes,
        tooManyParticipants,
        badMachineID,
        nonFinitePoint,
    };

    static DragGestureWireError badFamily(uint8_t byte) { return withByte(Kind::badFamily, byte); }
    static DragGestureWireError unsupportedVersion(uint8_t byte) { return withByte(Kind::unsupportedVersion, byte); }
    static DragGestureWireError unknownKind(uint8_t byte) { return withByte(Kind::unknownKind, byte); }
    static DragGestureWireError payloadTooLarge(int64_t length);
    static DragGestureWireError badMarker(uint8_t byte) { return withByte(Kind::badMarker, byte); }
    static DragGestureWireError invalidRecord(DragGestureError error);
    static DragGestureWireError unknownRefusal(uint8_t byte) { return withByte(Kind::unknownRefusal, byte); }
    static DragGestureWireError unknownOperation(uint8_t byte) { return withByte(Kind::unknownOperation, byte); }
    static DragGestureWireError unknownCancelReason(uint8_t byte) {
        return withByte(Kind::unknownCancelReason, byte);
    }
    static DragGestureWireError unknownOutcome(uint8_t tag) { return withByte(Kind::unknownOutcome, tag); }
    // Carries the description of the error raised while writing or reading the manifest.
    static DragGestureWireError manifest(std::string description);
    // The kinds from here down carry no payload, so the payload accessors return their defaults
    // and the text is the bare kind name.
    static DragGestureWireError trailingBytes() { return DragGestureWireError(Kind::trailingBytes); }
    static DragGestureWireError tooManyParticipants() { return DragGestureWireError(Kind::tooManyParticipants); }
    static DragGestureWireError badMachineID() { return DragGestureWireError(Kind::badMachineID); }
    static DragGestureWireError nonFinitePoint() { return DragGestureWireError(Kind::nonFinitePoint); }

    // Check this before reading a payload accessor: none of them verifies that the kind matches,
    // and each returns its default when it does not.
    Kind kind() const { return kind_; }
    // The offending byte (badFamily, unsupportedVersion, unknownKind, badMarker, unknownRefusal,
    // unknownOperation, unknownCancelReason, unknownOutcome).
    uint8_t byte() const { return byte_; }
    // The payload length of payloadTooLarge.
    int64_t length() const { return length_; }
    // The record error of invalidRecord.
    DragGestureError::Kind recordError() const { return recordError_; }
    // The description carried by manifest.
    const std::string& description() const { return description_; }

    // The case and its payload, e.g. "badFamily(254)".
    const char* what() const noexcept override { return text_.c_str(); }
    // Compares the kind and the typed payloads but not the text. Two invalidRecord errors with the
    // same record kind are equal even if their messages differ.
    bool operator==(const DragGestureWireError& other) const {
        return kind_ == other.kind_ && byte_ == other.byte_ && length_ == other.length_ &&
               recordError_ == other.recordError_ && description_ == other.description_;
    }

private:
    // Private, so that code outside the class cannot create a kind that needs a payload without
    // supplying one.
    explicit DragGestureWireError(Kind kind);
    static DragGestureWireError withByte(Kind kind, uint8_t byte);
    Kind kind_;
    uint8_t byte_ = 0;
    int64_t length_ = 0;
    // The initial value is only a filler. It means something solely when kind_ is invalidRecord.
    DragGestureError::Kind recordError_ = DragGestureError::Kind::emptyParticipants;
    std::string description_;
    // Owned by the object because what() hands out a pointer into it, which stays valid only while
    // this error exists and is not modified.
    std::string text_;
};

}  // namespace ferrovel
