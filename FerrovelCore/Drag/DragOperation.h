#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace ferrovel {

// The operation a drop performs; one raw byte on every drag wire form.
enum class DragOperation : uint8_t { none = 0, copy = 1 };

// Why a whole cross-Mac drag or handoff session ended.
enum class DragCancelReason : uint8_t {
    user = 1,
    timeout = 2,
    peerLost = 3,
    sourceCaptureFailed = 4,
    proxyFailed = 5,
    providerFailed = 6,
    controlLost = 7,
    unsupported = 8,
};

// Why one representation request failed.
enum class DragRepresentationFailure : uint8_t {
    unknownRequest = 1,
    unavailable = 2,
    oversized = 3,
    timeout = 4,
    cancelled = 5,
    digestMismatch = 6,
    io = 7,
};

// The case of a raw byte, or nothing for a byte that names no case.
std::optional<DragOperation> DragOperationFromRaw(uint8_t raw);
std::optional<DragCancelReason> DragCancelReasonFromRaw(uint8_t raw);
std::optional<DragRepresentationFailure> DragRepresentationFailureFromRaw(uint8_t raw);

// The case names, for trace lines and error descriptions.
std::string caseName(DragOperation operation);
std::string caseName(DragCancelReason reason);
std::string caseName(DragRepresentationFailure failure);

}  // namespace ferrovel
