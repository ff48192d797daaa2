#pragma once
#include <cstdint>
#include <string>

#include "FerrovelCore/Codec/DecodeError.h"

namespace ferrovel {

// What the XDR decoder throws for a record it cannot read. Equality compares the case and its counts.
class XDRError : public DecodeError {
public:
    enum class Kind : uint8_t { truncated, lengthExceedsMaximum, invalidUTF8 };

    // A read wanted `needed` bytes where only `available` were left.
    static XDRError truncated(int64_t needed, int64_t available);
    // A length word of `declared` broke the caller's `maximum`.
    static XDRError lengthExceedsMaximum(uint64_t declared, int64_t maximum);
    // A string field is not well-formed UTF-8.
    static XDRError invalidUTF8();

    Kind kind() const { return kind_; }
    int64_t needed() const { return needed_; }
    int64_t available() const { return available_; }
    uint64_t declared() const { return declared_; }
    int64_t maximum() const { return maximum_; }

    const char* what() const noexcept override { return text_.c_str(); }
    bool operator==(const XDRError& other) const {
        return kind_ == other.kind_ && needed_ == other.needed_ && available_ == other.available_ &&
               declared_ == other.declared_ && maximum_ == other.maximum_;
    }

private:
    explicit XDRError(Kind kind) : kind_(kind) {}
    Kind kind_;
    int64_t needed_ = 0;
    int64_t available_ = 0;
    uint64_t declared_ = 0;
    int64_t maximum_ = 0;
    std::string text_;
};

}  // namespace ferrovel
