#pragma once
#include <cstdint>
#include <exception>
#include <string>

namespace ferrovel {

// Why one received file could not be written and put in place.
class DragAtomicFileWriteError : public std::exception {
public:
    enum class Kind : uint8_t {
        lengthMismatch,         // the bytes received differ from the announced total (both carried)
        digestMismatch,         // the SHA-256 of the bytes is not the expected one
        sourceSizeUnavailable,  // the size of a local source file could not be read
        partialUnavailable,     // no partial file could be made, or there is none
        writeFailed,            // a chunk could not be written whole
        promoteFailed,          // the finished file could not be put in place
    };

    explicit DragAtomicFileWriteError(Kind kind);
    static DragAtomicFileWriteError lengthMismatch(uint64_t expected, uint64_t received);

    Kind kind() const { return kind_; }
    // The announced and the received counts of lengthMismatch; 0 otherwise.
    uint64_t expected() const { return expected_; }
    uint64_t received() const { return received_; }
    // The case and its counts, e.g. "lengthMismatch(5, 4)".
    const char* what() const noexcept override { return text_.c_str(); }
    bool operator==(const DragAtomicFileWriteError& other) const {
        return kind_ == other.kind_ && expected_ == other.expected_ && received_ == other.received_;
    }

private:
    DragAtomicFileWriteError(Kind kind, uint64_t expected, uint64_t received);

    Kind kind_;
    uint64_t expected_ = 0;
    uint64_t received_ = 0;
    std::string text_;
};

}  // namespace ferrovel
