#include "FerrovelApp/Settings/BroadcastName.h"

#include "FerrovelCore/Codec/BinaryReader.h"
#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {

std::string sanitizeBroadcastName(std::string_view name) {
    const std::string text = isValidUTF8(name) ? std::string(name) : UnicodeText::repairingUTF8(name);
    // In valid UTF-8 every byte below 0x80 is a whole scalar, so the controls can be dropped by byte.
    std::string kept;
    kept.reserve(text.size());
    for (const char byte : text) {
        const auto value = static_cast<unsigned char>(byte);
        if (value >= 0x20 && value != 0x7F)
            kept.push_back(byte);
    }
    if (kept.size() <= broadcastNameMaxBytes)
        return kept;

    std::string cut;
    for (const std::string& character : UnicodeText::characters(kept)) {
        if (cut.size() + character.size() > broadcastNameMaxBytes)
            break;
        cut += character;
    }
    return cut;
}

std::string normalizedBroadcastName(std::string_view name) {
    return UnicodeText::trimmingWhiteSpace(sanitizeBroadcastName(UnicodeText::trimmingWhiteSpace(name)));
}

bool broadcastNameDiffers(std::string_view a, std::string_view b) {
    return !UnicodeText::canonicallyEqual(normalizedBroadcastName(a), normalizedBroadcastName(b));
}

}  // namespace ferrovel
