#include "FerrovelCore/Support/UnicodeText.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include "FerrovelCore/Codec/BinaryReader.h"

namespace ferrovel {
namespace {

icu::UnicodeString toUTF16(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

const icu::Normalizer2* normalizer(bool composed) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n =
        composed ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
}

std::optional<std::string> normalized(std::string_view text, bool composed) {
    if (!isValidUTF8(text)) return std::nullopt;
    const icu::Normalizer2* n = normalizer(composed);
    if (n == nullptr) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = n->normalize(toUTF16(text), status);
    if (U_FAILURE(status)) return std::nullopt;
    return toUTF8(out);
}

// A character break iterator per thread: creating one loads rule data and is far dearer than a walk.
icu::BreakIterator* characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) it.reset();
        return it;
    }();
    return iterator.get();
}

// Calls `onBoundary(end)` with the UTF-8 end offset of each cluster of valid UTF-8 text, in order, until
// it returns false.
template <typename F>
void walkClusters(std::string_view text, F&& onBoundary) {
    if (text.empty()) return;
    icu::BreakIterator* it = characterIterator();
    if (it == nullptr) return;
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return;
    it->setText(ut, status);
    if (U_SUCCESS(status)) {
        it->first();
        for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
            if (!onBoundary(static_cast<size_t>(end))) break;
        }
    }
    // The iterator keeps a shallow clone of the UText; it is replaced before its next use.
    utext_close(ut);
}

size_t validPrefixLength(std::string_view text) {
    size_t i = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t offset = 0;
    while (offset < length) {
        int32_t before = offset;
        UChar32 c;
        U8_NEXT(bytes, offset, length, c);
        if (c < 0) return static_cast<size_t>(before);
        i = static_cast<size_t>(offset);
    }
    return i;
}

}  // namespace

std::optional<std::string> UnicodeText::nfc(std::string_view text) { return normalized(text, true); }

std::optional<std::string> UnicodeText::nfd(std::string_view text) { return normalized(text, false); }

bool UnicodeText::isNFC(std::string_view text) {
    if (!isValidUTF8(text)) return false;
    const icu::Normalizer2* n = normalizer(true);
    if (n == nullptr) return false;
    UErrorCode status = U_ZERO_ERROR;
    bool result = n->isNormalized(toUTF16(text), status);
    return U_SUCCESS(status) && result;
}

bool UnicodeText::canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return isValidUTF8(a);
    auto na = nfc(a);
    if (!na) return false;
    auto nb = nfc(b);
    return nb && *na == *nb;
}

std::vector<std::string> UnicodeText::characters(std::string_view text) {
    std::vector<std::string> out;
    if (!isValidUTF8(text)) return out;
    size_t start = 0;
    walkClusters(text, [&](size_t end) {
        out.emplace_back(text.substr(start, end - start));
        start = end;
        return true;
    });
    return out;
}

size_t UnicodeText::characterCount(std::string_view text) {
    if (!isValidUTF8(text)) return 0;
    size_t count = 0;
    walkClusters(text, [&](size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string UnicodeText::prefix(std::string_view text, size_t n) {
    std::string_view valid = text.substr(0, validPrefixLength(text));
    if (n == 0 || valid.empty()) return {};
    size_t taken = 0;
    size_t cut = 0;
    walkClusters(valid, [&](size_t end) {
        cut = end;
        return ++taken < n;
    });
    return std::string(valid.substr(0, cut));
}

bool UnicodeText::isSingleCharacter(std::string_view text) {
    if (text.empty() || !isValidUTF8(text)) return false;
    size_t first = 0;
    walkClusters(text, [&](size_t end) {
        first = end;
        return false;
    });
    return first == text.size();
}

std::optional<std::string> UnicodeText::uppercased(std::string_view text) {
    if (!isValidUTF8(text)) return std::nullopt;
    icu::UnicodeString s = toUTF16(text);
    s.toUpper(icu::Locale::getRoot());
    return toUTF8(s);
}

std::optional<std::string> UnicodeText::lowercased(std::string_view text) {
    if (!isValidUTF8(text)) return std::nullopt;
    icu::UnicodeString s = toUTF16(text);
    s.toLower(icu::Locale::getRoot());
    return toUTF8(s);
}

int UnicodeText::compareScalars(std::string_view a, std::string_view b) {
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::optional<std::vector<char32_t>> UnicodeText::scalars(std::string_view text) {
    std::vector<char32_t> out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    if (text.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
    int32_t offset = 0;
    while (offset < length) {
        UChar32 c;
        U8_NEXT(bytes, offset, length, c);
        if (c < 0) return std::nullopt;
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

std::string UnicodeText::generalCategory(char32_t scalar) {
    auto category = static_cast<int32_t>(u_charType(static_cast<UChar32>(scalar)));
    // Bit masks and values differ: the property's value names are keyed by the mask.
    const char* name =
        u_getPropertyValueName(UCHAR_GENERAL_CATEGORY_MASK, U_MASK(category), U_SHORT_PROPERTY_NAME);
    return name ? std::string(name) : std::string("Cn");
}

bool UnicodeText::isWhiteSpace(char32_t scalar) {
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE) != 0;
}

std::string UnicodeText::trimmingWhiteSpace(std::string_view text) {
    auto all = scalars(text);
    if (!all) return std::string(text);
    size_t begin = 0;
    size_t end = all->size();
    while (begin < end && isWhiteSpace((*all)[begin])) ++begin;
    while (end > begin && isWhiteSpace((*all)[end - 1])) --end;
    // Map scalar indices back to byte offsets.
    size_t byteBegin = 0;
    size_t byteEnd = 0;
    size_t index = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t offset = 0;
    while (offset < length) {
        if (index == begin) byteBegin = static_cast<size_t>(offset);
        UChar32 c;
        U8_NEXT(bytes, offset, length, c);
        ++index;
        if (index == end) byteEnd = static_cast<size_t>(offset);
    }
    if (begin == end) return {};
    return std::string(text.substr(byteBegin, byteEnd - byteBegin));
}

}  // namespace ferrovel
