#pragma once
// Small helpers the loopback NFS server's tests share: words as bytes, and expecting a typed error.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Codec/BigEndian.h"
#include "FerrovelCore/HeldBytes.h"

namespace ferrovel::testing {

// The bytes of big-endian 32-bit words.
inline Bytes words(std::initializer_list<uint32_t> values) {
    Bytes out;
    for (uint32_t v : values)
        appendBigEndian(out, v);
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Held bytes as plain ones, to compare and print.
inline Bytes bytesOf(const HeldBytes& held) {
    return Bytes(held.view.begin(), held.view.end());
}
inline std::vector<Bytes> bytesOf(const std::vector<HeldBytes>& held) {
    std::vector<Bytes> out;
    for (const auto& h : held)
        out.push_back(bytesOf(h));
    return out;
}

// An XDR opaque: length, bytes, zero padding.
inline Bytes xdrOpaque(const Bytes& data) {
    Bytes out = words({static_cast<uint32_t>(data.size())});
    out.insert(out.end(), data.begin(), data.end());
    out.resize(out.size() + (4 - data.size() % 4) % 4, 0);
    return out;
}

}  // namespace ferrovel::testing

// Runs the statement, expects it to throw ErrorType, and hands the caught error to the check.
#define EXPECT_THROWN(statement, ErrorType, check)                       \
    do {                                                                 \
        try {                                                            \
            statement;                                                   \
            ADD_FAILURE() << "expected " #ErrorType " from " #statement; \
        } catch (const ErrorType& thrown) {                              \
            check(thrown);                                               \
        }                                                                \
    } while (false)
