#pragma once
#include <cstdint>
#include <exception>
#include <string>

namespace ferrovel {

// Why the payload vault, its staging file system or an in-memory store refused a step.
class DragPayloadVaultError : public std::exception {
public:
    enum class Kind : uint8_t {
        representationTooLarge,   // a bounded value over its limit (value: its size)
        sessionValuesTooLarge,    // one session's bounded values over their total (value: the total)
        inactiveSession,          // no installed session under the ID
        staleGeneration,          // the generation asked for is not the installed one
        unknownRepresentation,    // no stored payload for the item and representation
        leaseAlreadyIssued,       // that generation of that representation was leased before
        unavailable,              // an unknown session or token, a capture already under way, no provider
        promisedFileUnavailable,  // a promised file or value cannot be placed or found
        directoryArchiveFailed,   // the folder archive tool failed or ran out of time
        directoryExpansionFailed, // the receiving side could not expand a folder archive
    };

    explicit DragPayloadVaultError(Kind kind, uint64_t value = 0);
    static DragPayloadVaultError representationTooLarge(uint64_t size) { return DragPayloadVaultError(Kind::representationTooLarge, size); }
    static DragPayloadVaultError sessionValuesTooLarge(uint64_t total) { return DragPayloadVaultError(Kind::sessionValuesTooLarge, total); }

    Kind kind() const { return kind_; }
    // The size or total of the two size cases; 0 otherwise.
    uint64_t value() const { return value_; }
    // The case and its payload, e.g. "representationTooLarge(8388609)".
    const char* what() const noexcept override { return text_.c_str(); }
    bool operator==(const DragPayloadVaultError& other) const {
        return kind_ == other.kind_ && value_ == other.value_;
    }

private:
    Kind kind_;
    uint64_t value_;
    std::string text_;
};

}  // namespace ferrovel
