#pragma once
#include <cstddef>
#include <string_view>

namespace ferrovel::drive {

// The rules for names of items served from this Mac's shared folders, on the name's UTF-8 bytes.
// Distinct from the store contract's ferrovel::DriveName: names that this Mac creates must also be in
// the precomposed Unicode form (NFC), so that one name never exists on disk in two spellings.
struct DriveName {
    static constexpr size_t maxUTF8Bytes = 255;

    // Throws DriveStoreError(invalidName) for the empty name, "." or "..", a name holding "/" or a zero
    // byte, or one of 256 bytes or more. Enough for names that already exist on disk.
    static void validateStructure(std::string_view name);
    // The structural rules, then the bytes must equal those of the name's NFC form: for names of items
    // about to be created, removed or renamed. Throws DriveStoreError(invalidName).
    static void validate(std::string_view name);
};

}  // namespace ferrovel::drive
