/*
 * Carries a single Kind as an exception, which is either thrown and caught by type, or wrapped in
 * an exception_ptr and handed to a completion; kind() is what code branches on.
 */
#pragma once
#include <cstdint>
#include <exception>

namespace ferrovel {

// Why the seam capture refused or lost a drag.
class AppKitSeamCaptureError : public std::exception {
public:
    enum class Kind : uint8_t {
        notProbed = 0,
        sessionMismatch = 1,
        unavailableMouseEvent = 2,
        seamNotEntered = 3,
        seamNotRoutable = 4,
        promiseNotReady = 5,
        promiseUnmaterializable = 6,
        sourceChangedSinceProbe = 7,
        dropRejected = 8,
        cancelled = 9,
        capturedItemMismatch = 10,
        missingCapturedRepresentation = 11,
        captureTimedOut = 12,
    };

    explicit AppKitSeamCaptureError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    // The case's name, e.g. "captureTimedOut".
    const char* what() const noexcept override;
    // Equality looks at the kind alone, so two separately thrown errors of one kind compare equal.
    bool operator==(const AppKitSeamCaptureError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

}  // namespace ferrovel
