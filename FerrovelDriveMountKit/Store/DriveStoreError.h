#pragma once
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>

namespace ferrovel {

// The one error every drive store operation throws. Equal and hashed by case.
class DriveStoreError : public std::exception {
public:
    enum class Kind : uint8_t {
        notFound,
        alreadyExists,
        notDirectory,
        isDirectory,
        directoryNotEmpty,
        readOnly,
        invalidName,  // also any other invalid argument (lengths, ranges, depth, a move into itself)
        unsupported,
        crossDevice,
        lockConflict,
        offline,
        staleHandle,
        staleCursor,
        tooManyHandles,
        noSpace,
        permissionDenied,
        hostBusy,
    };
    static constexpr size_t caseCount = 17;

    explicit DriveStoreError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    // The host's errno constant for the case (two cases share EINVAL, two share EAGAIN).
    int posixCode() const;
    // The case's name: "notFound", "staleCursor", ...
    const char* what() const noexcept override;
    bool operator==(const DriveStoreError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

}  // namespace ferrovel

template <>
struct std::hash<ferrovel::DriveStoreError> {
    size_t operator()(const ferrovel::DriveStoreError& e) const noexcept {
        return std::hash<uint8_t>{}(static_cast<uint8_t>(e.kind()));
    }
};
