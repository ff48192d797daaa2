#pragma once
// The root identifier of a store that invents its own tree: uniform over 1 ... 2^62 - 1, from the
// system's random source. Its other nodes are the root plus 2, plus 3, ..., never the root plus 1.

#include <array>
#include <cstdint>

#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

inline uint64_t randomSyntheticRootID() {
    for (;;) {
        std::array<uint8_t, 8> bytes{};
        platform::secureRandomFill(bytes);
        uint64_t value = 0;
        for (uint8_t b : bytes)
            value = (value << 8) | b;
        value &= (uint64_t{1} << 62) - 1;
        if (value != 0)
            return value;
    }
}

}  // namespace ferrovel
