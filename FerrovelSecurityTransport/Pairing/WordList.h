#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ferrovel {

// The 256 words, one per byte value, in which a SAS value and a fingerprint are shown to the user.
const std::array<std::string_view, 256>& pairingWordList();
// The byte a word stands for; nothing for a word not in the list.
std::optional<uint8_t> pairingWordIndex(std::string_view word);

}  // namespace ferrovel
