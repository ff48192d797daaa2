#pragma once
#include <cstdint>
#include <exception>
#include <vector>

#include "FerrovelCore/Wire/WireClipboard.h"

namespace ferrovel {

// Why a clipboard bundle, or one of its wire forms, is not a valid bundle. No payload: callers drop
// the whole bundle or message.
class ClipboardBundleError : public std::exception {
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

// True for exactly the three wire type identifiers a bundle may carry ("public.utf8-plain-text",
// "public.rtf", "public.html"), byte for byte.
bool isClipboardBundleWireUTI(const std::string& uti);

// Checks of the wire forms of a bundle, run on every bundle message the control decoder reads. Each
// throws the first ClipboardBundleError found: tooManyRepresentations unless there are 1 to 3
// elements, then per element unknownUTI and duplicateUTI, and for the second version the
// compression checks (unknownCompression, declaredSizeMismatch for uncompressed sizes that differ).
void validateWireRepresentations(const std::vector<WireClipboardTextRep>& representations);
void validateWireMetas(const std::vector<WireClipboardBundleMeta>& metas);
void validateWireRepresentationsV2(const std::vector<WireClipboardTextRepV2>& representations);
void validateWireMetasV2(const std::vector<WireClipboardBundleMetaV2>& metas);

}  // namespace ferrovel
