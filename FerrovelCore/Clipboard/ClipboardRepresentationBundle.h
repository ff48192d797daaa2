#pragma once
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Clipboard/WireClipboard.h"

#include "FerrovelCore/Codec/DecodeError.h"

namespace ferrovel {

// The text representations a rich clipboard bundle may carry, in canonical order.
enum class ClipboardTextUTI : uint8_t { plainText, rtf, html };

inline constexpr std::array<ClipboardTextUTI, 3> allClipboardTextUTIs = {
    ClipboardTextUTI::plainText, ClipboardTextUTI::rtf, ClipboardTextUTI::html};

// "plainText", "rtf" or "html".
std::string_view rawValue(ClipboardTextUTI uti);
// The type identifier on the wire: "public.utf8-plain-text", "public.rtf" or "public.html".
std::string_view wireUTI(ClipboardTextUTI uti);
// 0, 1 or 2: the position in a bundle.
int canonicalRank(ClipboardTextUTI uti);
// Exactly one of the three raw strings, byte for byte.
std::optional<ClipboardTextUTI> ClipboardTextUTIFromRaw(std::string_view raw);
// Exactly one of the three wire type identifiers, byte for byte: no case folding, no other types.
std::optional<ClipboardTextUTI> ClipboardTextUTIFromWire(std::string_view wire);

// One representation of a copy: its type and its bytes.
struct ClipboardRepresentation {
    ClipboardTextUTI uti = ClipboardTextUTI::plainText;
    Bytes data;
    bool operator==(const ClipboardRepresentation&) const = default;
};

// Why a clipboard bundle, or one of its wire forms, is not a valid bundle. No payload: callers drop
// the whole bundle or message.
class ClipboardBundleError : public DecodeError {
public:
    enum class Kind : uint8_t {
        duplicateUTI,
        missingPlain,
        invalidPlainUTF8,
        unknownUTI,
        tooManyRepresentations,
        unknownCompression,
        declaredSizeMismatch,
    };

    explicit ClipboardBundleError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    // The case name, e.g. "duplicateUTI".
    const char* what() const noexcept override;
    bool operator==(const ClipboardBundleError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

// Up to three text representations of one copy (plain text, RTF, HTML). Every bundle holds distinct
// types in canonical order, and its plain text, where present, is valid UTF-8.
class ClipboardRepresentationBundle {
public:
    // The largest representation the second bundle version compresses or accepts (64 MiB).
    static constexpr uint32_t maximumDeclaredOriginalBytes = 67'108'864;
    static_assert(maximumDeclaredOriginalBytes == clipboardMaximumDeclaredOriginalBytes);

    // A bundle that must hold plain text. Throws ClipboardBundleError.
    explicit ClipboardRepresentationBundle(std::vector<ClipboardRepresentation> representations);
    // A bundle after filtering or receiving: one to three representations, plain text optional.
    // Throws ClipboardBundleError.
    static ClipboardRepresentationBundle filteredSubset(std::vector<ClipboardRepresentation> representations);

    const std::vector<ClipboardRepresentation>& representations() const { return representations_; }
    bool operator==(const ClipboardRepresentationBundle&) const = default;

    // The representations in canonical order. Per element in input order: duplicateUTI,
    // invalidPlainUTF8; then missingPlain when there is no plain text.
    static std::vector<ClipboardRepresentation> validate(
        std::vector<ClipboardRepresentation> representations);
    // The representations in canonical order. tooManyRepresentations unless there are 1 to 3; then per
    // element duplicateUTI, invalidPlainUTF8.
    static std::vector<ClipboardRepresentation> validateFilteredSubset(
        std::vector<ClipboardRepresentation> representations);

    // Checks of the wire forms that every bundle message is read with; the first error found is
    // thrown. tooManyRepresentations unless there are 1 to 3 elements, then per element unknownUTI
    // and duplicateUTI. Neither UTF-8 nor sizes against the 64 MiB limit are checked here: the
    // receiving side bounds sizes when it decompresses and rebuilds the bundle with filteredSubset.
    static void validateWireRepresentations(const std::vector<WireClipboardTextRep>& representations);
    static void validateWireMetas(const std::vector<WireClipboardBundleMeta>& metas);
    // As above, then by algorithm: 1 passes; 0 needs originalByteCount equal to the payload length
    // (declaredSizeMismatch); anything else is unknownCompression.
    static void validateWireRepresentationsV2(const std::vector<WireClipboardTextRepV2>& representations);
    // As above, then unknownCompression for an algorithm above 1, and for algorithm 0
    // declaredSizeMismatch when the original and transfer sizes differ.
    static void validateWireMetasV2(const std::vector<WireClipboardBundleMetaV2>& metas);

private:
    struct Validated {};
    ClipboardRepresentationBundle(Validated, std::vector<ClipboardRepresentation> sorted)
        : representations_(std::move(sorted)) {}
    std::vector<ClipboardRepresentation> representations_;
};

}  // namespace ferrovel
