#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace ferrovel {

// Raw bytes as they travel on the wire or sit in a file.
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

}  // namespace ferrovel
