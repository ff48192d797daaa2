#include "FerrovelCore/Codec/WireError.h"

#include <string>

namespace ferrovel {

WireError::WireError(Kind kind, int64_t first, int64_t second, std::string reason)
    : kind_(kind), first_(first), second_(second), reason_(std::move(reason)) {
    switch (kind_) {
        case Kind::truncated:
            text_ = "truncated: expected " + std::to_string(first_) + " bytes, " + std::to_string(second_) +
                    " available";
            break;
        case Kind::unknownTag:
            text_ = "unknown tag " + std::to_string(first_);
            break;
        case Kind::lengthOverflow:
            text_ = "length overflow: declared " + std::to_string(first_) + " bytes, " +
                    std::to_string(second_) + " available";
            break;
        case Kind::invalidValue:
            text_ = reason_;
            break;
    }
}

WireError WireError::truncated(int64_t expected, int64_t available) {
    return WireError(Kind::truncated, expected, available, {});
}
WireError WireError::unknownTag(uint8_t tag) { return WireError(Kind::unknownTag, tag, 0, {}); }
WireError WireError::lengthOverflow(int64_t declared, int64_t available) {
    return WireError(Kind::lengthOverflow, declared, available, {});
}
WireError WireError::invalidValue(std::string reason) {
    return WireError(Kind::invalidValue, 0, 0, std::move(reason));
}

}  // namespace ferrovel
