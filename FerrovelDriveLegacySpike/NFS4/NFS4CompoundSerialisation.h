#pragma once
#include <exception>
#include <optional>

#include "FerrovelCore/Bytes.h"

namespace ferrovel {

// Pre-reads a COMPOUND's arguments, without running them, to tell how the call may overlap others:
// reads, lookups and attribute requests run side by side, WRITEs through one file handle one at a
// time, and anything else alone.
struct NFS4CompoundSerialisation {
    // The COMPOUND is outside what the classifier models, or cannot be read.
    class Unmodelled : public std::exception {
    public:
        const char* what() const noexcept override { return "COMPOUND outside the modelled operations"; }
    };

    // The file handle (as the client sent it) of the COMPOUND's one WRITE; none when it writes nothing.
    // Throws Unmodelled.
    static std::optional<Bytes> writeKey(ByteView compoundArguments);
};

}  // namespace ferrovel
