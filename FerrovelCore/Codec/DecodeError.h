#pragma once
#include <exception>

namespace ferrovel {

// The base of every error a decoder throws for bytes it cannot accept (WireError and each record
// family's own error). Channels catch this to drop or refuse a frame; anything else a handler throws
// is a fault of the receiver, not of the peer's bytes.
class DecodeError : public std::exception {};

}  // namespace ferrovel
