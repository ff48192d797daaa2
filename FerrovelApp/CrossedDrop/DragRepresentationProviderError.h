#pragma once
#include <cstdint>
#include <exception>
#include <functional>

namespace ferrovel {

// The ways one request for a crossed drag's representation bytes can fail; every asker of bytes is
// given one of these. Equal by case; carries nothing else.
class DragRepresentationProviderError : public std::exception {
public:
    enum class Kind : uint8_t {
        inactiveSession,                // the request names another drag session than the manifest's
        staleGeneration,                // the request names another manifest generation
        unknownRepresentation,          // no descriptor for the (session, item, representation) key
        representationAlreadyConsumed,  // this representation was already requested in this drag
        duplicateRequestID,             // the generator handed out an ID that was already used
        oversized,                      // inline bytes larger than 262,144 bytes
        declaredLengthMismatch,         // the byte count differs from the declared or announced size
        digestMismatch,                 // the SHA-256 differs from the declared or announced digest
        cancelled,                      // the drag, or its bulk transfer, was cancelled
        timeout,                        // the deadline passed without progress
        io,                             // anything else: attaching, registering, writing, promoting
    };

    explicit DragRepresentationProviderError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    // The case name, e.g. "timeout".
    const char* what() const noexcept override;
    bool operator==(const DragRepresentationProviderError& other) const { return kind_ == other.kind_; }

    // What a byte receiver's or a file read's error means to the asker: a length mismatch of the write
    // is declaredLengthMismatch, its digest mismatch digestMismatch, everything else io.
    static DragRepresentationProviderError mapping(const std::exception_ptr& error);

private:
    Kind kind_;
};

}  // namespace ferrovel

template <>
struct std::hash<ferrovel::DragRepresentationProviderError> {
    size_t operator()(const ferrovel::DragRepresentationProviderError& error) const noexcept {
        return std::hash<uint8_t>{}(static_cast<uint8_t>(error.kind()));
    }
};
