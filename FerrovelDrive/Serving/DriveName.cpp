#include "FerrovelDrive/Serving/DriveName.h"

#include <optional>
#include <string>

#include "FerrovelCore/Support/PathSanitizer.h"
#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelDriveMountKit/Store/DriveStoreError.h"

namespace ferrovel::drive {
namespace {

[[noreturn]] void refuse() {
    throw DriveStoreError(DriveStoreError::Kind::invalidName);
}

}  // namespace

void DriveName::validateStructure(std::string_view name) {
    if (name.empty() || PathComponentBytes::isTraversalToken(name) ||
        PathComponentBytes::containsSeparator(name) || PathComponentBytes::containsNUL(name) ||
        name.size() > maxUTF8Bytes)
        refuse();
}

void DriveName::validate(std::string_view name) {
    validateStructure(name);
    if (UnicodeText::isASCII(name))
        return;
    // Byte for byte: canonically equal spellings must not pass for one another. Text that is not
    // UTF-8 has no NFC form and is refused too.
    const std::optional<std::string> composed = UnicodeText::nfc(name);
    if (!composed || *composed != name)
        refuse();
}

}  // namespace ferrovel::drive
