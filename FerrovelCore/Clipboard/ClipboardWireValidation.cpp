#include "FerrovelCore/Clipboard/ClipboardWireValidation.h"

#include <set>
#include <string>

namespace ferrovel {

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

bool isClipboardBundleWireUTI(const std::string& uti) {
    return uti == "public.utf8-plain-text" || uti == "public.rtf" || uti == "public.html";
}

namespace {

using Kind = ClipboardBundleError::Kind;

void checkCount(size_t count) {
    if (count < 1 || count > 3)
        throw ClipboardBundleError(Kind::tooManyRepresentations);
}

void checkUTI(const std::string& uti, std::set<std::string>& seen) {
    if (!isClipboardBundleWireUTI(uti))
        throw ClipboardBundleError(Kind::unknownUTI);
    if (!seen.insert(uti).second)
        throw ClipboardBundleError(Kind::duplicateUTI);
}

template <typename Element>
void checkBasics(const std::vector<Element>& elements) {
    checkCount(elements.size());
    std::set<std::string> seen;
    for (const Element& element : elements)
        checkUTI(element.uti, seen);
}

}  // namespace

void validateWireRepresentations(const std::vector<WireClipboardTextRep>& representations) {
    checkBasics(representations);
}

void validateWireMetas(const std::vector<WireClipboardBundleMeta>& metas) {
    checkBasics(metas);
}

void validateWireRepresentationsV2(const std::vector<WireClipboardTextRepV2>& representations) {
    checkCount(representations.size());
    std::set<std::string> seen;
    for (const WireClipboardTextRepV2& rep : representations) {
        checkUTI(rep.uti, seen);
        if (rep.algorithm == 0) {
            if (rep.originalByteCount != rep.payload.size())
                throw ClipboardBundleError(Kind::declaredSizeMismatch);
        } else if (rep.algorithm != 1) {
            throw ClipboardBundleError(Kind::unknownCompression);
        }
    }
}

void validateWireMetasV2(const std::vector<WireClipboardBundleMetaV2>& metas) {
    checkCount(metas.size());
    std::set<std::string> seen;
    for (const WireClipboardBundleMetaV2& meta : metas) {
        checkUTI(meta.uti, seen);
        if (meta.algorithm > 1)
            throw ClipboardBundleError(Kind::unknownCompression);
        if (meta.algorithm == 0 && meta.originalByteCount != meta.transferByteCount) {
            throw ClipboardBundleError(Kind::declaredSizeMismatch);
        }
    }
}

}  // namespace ferrovel
