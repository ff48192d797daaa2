/*
 * Checks clipboard bundles, both as typed representations and in their wire forms, and puts the
 * typed ones in canonical order. Both ways of building a bundle validate and sort before an object
 * exists, and differ in whether plain text is required. The wire checks share helpers for count,
 * type and duplicates, and the second version adds its compression rules on top. They return
 * nothing and signal failure by throwing ClipboardBundleError.
 */
#include "FerrovelCore/Clipboard/ClipboardRepresentationBundle.h"

#include <algorithm>
#include <set>
#include <string>

#include "FerrovelCore/Codec/BinaryReader.h"

namespace ferrovel {

namespace {

using Kind = ClipboardBundleError::Kind;

// Ties one type to its two spellings: raw for rawValue, wire for messages.
struct UTIEntry {
    ClipboardTextUTI uti;
    std::string_view raw;
    std::string_view wire;
};

// Rows must stay in enum order, because entry() uses the enum's value as the index: html is 2 and
// picks the third row.
constexpr std::array<UTIEntry, 3> utiTable = {{
    {ClipboardTextUTI::plainText, "plainText", "public.utf8-plain-text"},
    {ClipboardTextUTI::rtf, "rtf", "public.rtf"},
    {ClipboardTextUTI::html, "html", "public.html"},
}};

const UTIEntry& entry(ClipboardTextUTI uti) {
    return utiTable[static_cast<size_t>(uti)];
}

void checkCount(size_t count) {
    // An empty list fails with the same kind as one of four, so tooManyRepresentations does not
    // always mean too many.
    if (count < 1 || count > 3)
        throw ClipboardBundleError(Kind::tooManyRepresentations);
}

void checkWireUTI(const std::string& uti, std::set<std::string>& seen) {
    // The type is looked up before it is recorded, so an unknown identifier that appears twice is
    // reported as unknownUTI, not duplicateUTI.
    if (!ClipboardTextUTIFromWire(uti))
        throw ClipboardBundleError(Kind::unknownUTI);
    if (!seen.insert(uti).second)
        throw ClipboardBundleError(Kind::duplicateUTI);
}

// A template because the wire structs are separate types; all it needs from an element is a uti
// string.
template <typename Element>
void checkWireBasics(const std::vector<Element>& elements) {
    checkCount(elements.size());
    std::set<std::string> seen;
    for (const Element& element : elements)
        checkWireUTI(element.uti, seen);
}

// Per element in input order: a repeated type, then plain text that is not UTF-8.
void checkElements(const std::vector<ClipboardRepresentation>& representations) {
    std::array<bool, 3> seen{};
    for (const ClipboardRepresentation& rep : representations) {
        // A reference into the array, so setting it below marks the type as seen for later
        // elements.
        bool& already = seen[static_cast<size_t>(rep.uti)];
        if (already)
            throw ClipboardBundleError(Kind::duplicateUTI);
        already = true;
        // Only plain text is checked for UTF-8; RTF and HTML bytes pass as they are.
        if (rep.uti == ClipboardTextUTI::plainText && !isValidUTF8(ByteView(rep.data)))
            throw ClipboardBundleError(Kind::invalidPlainUTF8);
    }
}

std::vector<ClipboardRepresentation> sortedCanonically(std::vector<ClipboardRepresentation> representations) {
    // Ranks decide the order: html, plainText, rtf have ranks 2, 0, 1 and come out as plainText,
    // rtf, html. Both callers have already rejected duplicates, so no two elements tie.
    std::stable_sort(representations.begin(), representations.end(),
                     [](const ClipboardRepresentation& a, const ClipboardRepresentation& b) {
                         return canonicalRank(a.uti) < canonicalRank(b.uti);
                     });
    return representations;
}

}  // namespace

std::string_view rawValue(ClipboardTextUTI uti) {
    return entry(uti).raw;
}
std::string_view wireUTI(ClipboardTextUTI uti) {
    return entry(uti).wire;
}
int canonicalRank(ClipboardTextUTI uti) {
    // The rank is the enum's value, so reordering the enum would change the order of every bundle
    // and with it the result of comparing two.
    return static_cast<int>(uti);
}

std::optional<ClipboardTextUTI> ClipboardTextUTIFromRaw(std::string_view raw) {
    for (const UTIEntry& e : utiTable)
        if (e.raw == raw)
            return e.uti;
    return std::nullopt;
}

std::optional<ClipboardTextUTI> ClipboardTextUTIFromWire(std::string_view wire) {
    for (const UTIEntry& e : utiTable)
        if (e.wire == wire)
            return e.uti;
    return std::nullopt;
}

const char* ClipboardBundleError::what() const noexcept {
    switch (kind_) {
        case Kind::duplicateUTI:
            return "duplicateUTI";
        case Kind::missingPlain:
            return "missingPlain";
        case Kind::invalidPlainUTF8:
            return "invalidPlainUTF8";
        case Kind::unknownUTI:
            return "unknownUTI";
        case Kind::tooManyRepresentations:
            return "tooManyRepresentations";
        case Kind::unknownCompression:
            return "unknownCompression";
        case Kind::declaredSizeMismatch:
            return "declaredSizeMismatch";
    }
    return "clipboard bundle error";
}

ClipboardRepresentationBundle::ClipboardRepresentationBundle(
    std::vector<ClipboardRepresentation> representations)
    : representations_(validate(std::move(representations))) {}

ClipboardRepresentationBundle ClipboardRepresentationBundle::filteredSubset(
    std::vector<ClipboardRepresentation> representations) {
    // The Validated tag selects the private constructor, which stores the list as given. The
    // public one would run validate() and refuse a subset without plain text.
    return ClipboardRepresentationBundle(Validated{}, validateFilteredSubset(std::move(representations)));
}

std::vector<ClipboardRepresentation> ClipboardRepresentationBundle::validate(
    std::vector<ClipboardRepresentation> representations) {
    // No count check is needed here: with three types, a fourth element must repeat one and throws
    // duplicateUTI, and an empty list fails below as missingPlain.
    checkElements(representations);
    const bool hasPlain = std::any_of(representations.begin(), representations.end(),
                                      [](const auto& rep) { return rep.uti == ClipboardTextUTI::plainText; });
    if (!hasPlain)
        throw ClipboardBundleError(Kind::missingPlain);
    return sortedCanonically(std::move(representations));
}

std::vector<ClipboardRepresentation> ClipboardRepresentationBundle::validateFilteredSubset(
    std::vector<ClipboardRepresentation> representations) {
    // The count comes first, so four elements report tooManyRepresentations here, where validate()
    // would report duplicateUTI.
    checkCount(representations.size());
    checkElements(representations);
    return sortedCanonically(std::move(representations));
}

void ClipboardRepresentationBundle::validateWireRepresentations(
    const std::vector<WireClipboardTextRep>& representations) {
    checkWireBasics(representations);
}

void ClipboardRepresentationBundle::validateWireMetas(const std::vector<WireClipboardBundleMeta>& metas) {
    checkWireBasics(metas);
}

void ClipboardRepresentationBundle::validateWireRepresentationsV2(
    const std::vector<WireClipboardTextRepV2>& representations) {
    checkCount(representations.size());
    std::set<std::string> seen;
    for (const WireClipboardTextRepV2& rep : representations) {
        checkWireUTI(rep.uti, seen);
        // Algorithm 0 means the payload is sent as is, so its length must equal the declared
        // original size: 10 declared with 9 bytes present throws.
        if (rep.algorithm == 0) {
            if (rep.originalByteCount != rep.payload.size())
                throw ClipboardBundleError(Kind::declaredSizeMismatch);
        } else if (rep.algorithm != 1) {
            // Reached for 2 and above. Algorithm 1 gets through without a size comparison, since
            // the original size of a packed payload shows only once it is unpacked.
            throw ClipboardBundleError(Kind::unknownCompression);
        }
    }
}

void ClipboardRepresentationBundle::validateWireMetasV2(const std::vector<WireClipboardBundleMetaV2>& metas) {
    checkCount(metas.size());
    std::set<std::string> seen;
    for (const WireClipboardBundleMetaV2& meta : metas) {
        // All checks of one element finish before the next begins, so an unknown algorithm in the
        // first is reported ahead of a duplicate type in the second.
        checkWireUTI(meta.uti, seen);
        if (meta.algorithm > 1)
            throw ClipboardBundleError(Kind::unknownCompression);
        // A meta carries no payload, so the announced transfer size takes the place of the payload
        // length.
        if (meta.algorithm == 0 && meta.originalByteCount != meta.transferByteCount)
            throw ClipboardBundleError(Kind::declaredSizeMismatch);
    }
}

}  // namespace ferrovel
