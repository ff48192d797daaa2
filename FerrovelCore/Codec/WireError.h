#pragma once
#include <cstdint>
#include <exception>
#include <string>

#include "FerrovelCore/Codec/DecodeError.h"

namespace ferrovel {

// The error of every record decoder built on BinaryReader. Equality compares the case and its payload.
class WireError : public DecodeError {
public:
    enum class Kind : uint8_t { truncated, unknownTag, lengthOverflow, invalidValue };

    static WireError truncated(int64_t expected, int64_t available);
    static WireError unknownTag(uint8_t tag);
    static WireError lengthOverflow(int64_t declared, int64_t available);
    static WireError invalidValue(std::string reason);

    Kind kind() const { return kind_; }
    // truncated: expected / available; lengthOverflow: declared / available; unknownTag: tag in first.
    int64_t first() const { return first_; }
    int64_t second() const { return second_; }
    uint8_t tag() const { return static_cast<uint8_t>(first_); }
    // The reason of an invalidValue (empty for the other cases).
    const std::string& reason() const { return reason_; }

    const char* what() const noexcept override { return text_.c_str(); }
    bool operator==(const WireError& other) const {
        return kind_ == other.kind_ && first_ == other.first_ && second_ == other.second_ &&
               reason_ == other.reason_;
    }

private:
    WireError(Kind kind, int64_t first, int64_t second, std::string reason);
    Kind kind_;
    int64_t first_ = 0;
    int64_t second_ = 0;
    std::string reason_;
    std::string text_;
};

}  // namespace ferrovel
