#include "FerrovelCore/Support/UnicodeText.h"

#include <algorithm>
#include <numeric>
#include <cstring>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/coll.h>
#include <unicode/listformatter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include "platform/Foundation/TextEncoding.h"

namespace ferrovel {

bool isValidUTF8(ByteView s) { return platform::isValidUTF8(s); }

namespace {

// ICU takes 32-bit lengths; longer text is refused rather than cut.
bool fitsICU(std::string_view text) {
    return text.size() <= static_cast<size_t>(INT32_MAX);
}

bool isValidText(std::string_view text) {
    return fitsICU(text) && (UnicodeText::isASCII(text) || isValidUTF8(text));
}

icu::StringPiece piece(std::string_view text) {
    return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

const icu::Normalizer2* normalizer(bool composed) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n =
        composed ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
}

std::optional<std::string> normalized(std::string_view text, bool composed) {
    if (!fitsICU(text))
        return std::nullopt;
    // ASCII is its own NFC and NFD.
    if (UnicodeText::isASCII(text))
        return std::string(text);
    if (!isValidUTF8(text))
        return std::nullopt;
    const icu::Normalizer2* n = normalizer(composed);
    if (n == nullptr)
        return std::nullopt;
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    n->normalizeUTF8(0, piece(text), sink, nullptr, status);
    if (U_FAILURE(status))
        return std::nullopt;
    return out;
}

// A character break iterator per thread: creating one loads rule data and is far dearer than a walk.
icu::BreakIterator* characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status))
            it.reset();
        return it;
    }();
    return iterator.get();
}

// The break iterator over one valid UTF-8 text, set up only when a non-ASCII scalar needs it. ICU
// walks UTF-16 fastest, so the text is converted a window at a time and offsets are mapped back as
// the walk goes (it only moves forward); a window starts at a known boundary, and segmenting from a
// boundary on gives the same boundaries as segmenting the whole text. A boundary ICU reports at a
// window's cut may be an artefact of the cut, so the window is widened and the cluster found again.
// Cutting only what is asked for keeps prefix() of a long text proportional to the prefix.
class ClusterSearch {
public:
    explicit ClusterSearch(std::string_view text) : text_(text) {}
    ClusterSearch(const ClusterSearch&) = delete;
    ClusterSearch& operator=(const ClusterSearch&) = delete;

    // The end of the cluster that starts at `start` (a cluster boundary at or after the last answer),
    // or none when ICU fails.
    std::optional<size_t> following(size_t start) {
        size_t window = 256;
        while (true) {
            if (iterator_ == nullptr || start < base8_ || start >= windowEnd8_) {
                if (!open(start, window))
                    return std::nullopt;
            }
            advanceUTF8To(start);
            // Stepping on from where the iterator stands is cheaper than seeking.
            const int32_t from = offset16_;
            const int32_t end = from == position_ ? iterator_->next() : iterator_->following(from);
            if (end == icu::BreakIterator::DONE || end <= from)
                return std::nullopt;
            position_ = end;
            advanceUTF16To(end);
            if (offset8_ < windowEnd8_ || windowEnd8_ == text_.size())
                return offset8_;
            // Cut by the window: look again from the same start over a wider one.
            window = std::max<size_t>(256, (windowEnd8_ - start) * 2);
            iterator_ = nullptr;
        }
    }

    // True when the iterator stands at `start` inside its window: stepping on costs less than the
    // shortcut and a later seek would.
    bool isSteppingAt(size_t start) const {
        return iterator_ != nullptr && start == offset8_ && offset16_ == position_ && start < windowEnd8_;
    }

private:
    bool open(size_t base, size_t window) {
        icu::BreakIterator* it = characterIterator();
        if (it == nullptr)
            return false;
        size_t end = std::min(text_.size(), base + window);
        // Cut at a scalar boundary.
        while (end < text_.size() && end > base && (static_cast<unsigned char>(text_[end]) & 0xC0) == 0x80)
            --end;
        base8_ = base;
        windowEnd8_ = end;
        utf16_ = icu::UnicodeString::fromUTF8(piece(text_.substr(base, end - base)));
        // The iterator refers to utf16_; it is given new text before its next use.
        it->setText(utf16_);
        iterator_ = it;
        position_ = it->first();
        offset8_ = base;
        offset16_ = 0;
        return true;
    }

    // Scalar by scalar, keeping both offsets in step.
    void step() {
        const auto lead = static_cast<unsigned char>(text_[offset8_]);
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        offset8_ += length;
        offset16_ += length == 4 ? 2 : 1;
    }
    void advanceUTF8To(size_t offset) {
        while (offset8_ < offset && offset8_ < windowEnd8_)
            step();
    }
    void advanceUTF16To(int32_t offset) {
        while (offset16_ < offset && offset8_ < windowEnd8_)
            step();
    }

    std::string_view text_;
    icu::UnicodeString utf16_;
    icu::BreakIterator* iterator_ = nullptr;
    int32_t position_ = -1;  // where the iterator stands, UTF-16 within the window
    size_t base8_ = 0;       // the window: text_[base8_, windowEnd8_)
    size_t windowEnd8_ = 0;
    size_t offset8_ = 0;    // the mapping cursor, in the text
    int32_t offset16_ = 0;  // and within the window's UTF-16
};

// Calls `onBoundary(end)` with the UTF-8 end offset of each cluster of valid UTF-8 text, in order, until
// it returns false. Between two ASCII characters there is always a boundary (CR LF aside), whatever
// came before, so ASCII runs are cut here and the rest goes to ICU's break iterator, which keeps the walk
// once it has started (stepping on is cheaper than seeking back in).
template <typename F>
void walkClusters(std::string_view text, F&& onBoundary) {
    ClusterSearch search(text);
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    size_t start = 0;
    while (start < text.size()) {
        size_t end;
        if (search.isSteppingAt(start)) {
            auto found = search.following(start);
            if (!found)
                return;
            end = *found;
        } else if (byte(start) < 0x80) {
            end =
                start + ((byte(start) == '\r' && start + 1 < text.size() && byte(start + 1) == '\n') ? 2 : 1);
            if (end < text.size() && byte(end) >= 0x80) {
                // A mark, joiner or spacing mark may extend this character.
                auto found = search.following(start);
                if (!found)
                    return;
                end = *found;
            }
        } else {
            auto found = search.following(start);
            if (!found)
                return;
            end = *found;
        }
        if (end <= start || end > text.size())
            return;
        if (!onBoundary(end))
            return;
        start = end;
    }
}

// The length of the longest prefix that is valid UTF-8.
size_t validPrefixLength(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(std::min(text.size(), static_cast<size_t>(INT32_MAX)));
    int32_t offset = 0;
    while (offset < length) {
        if (bytes[offset] < 0x80) {
            ++offset;
            continue;
        }
        const int32_t before = offset;
        UChar32 c;
        U8_NEXT(bytes, offset, length, c);
        if (c < 0)
            return static_cast<size_t>(before);
    }
    return static_cast<size_t>(offset);
}

template <typename Map>
std::optional<std::string> caseMapped(std::string_view text, Map&& map, char (*ascii)(char)) {
    if (!fitsICU(text))
        return std::nullopt;
    if (UnicodeText::isASCII(text)) {
        std::string out(text);
        for (char& c : out)
            c = ascii(c);
        return out;
    }
    if (!isValidUTF8(text))
        return std::nullopt;
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    // The root locale: "" names it to the case mapper.
    map("", 0, piece(text), sink, nullptr, status);
    if (U_FAILURE(status))
        return std::nullopt;
    return out;
}

}  // namespace

bool UnicodeText::isASCII(std::string_view text) {
    // Eight bytes at a time: the common case for names, keys and traces.
    const char* p = text.data();
    size_t n = text.size();
    while (n >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        if ((word & 0x8080808080808080ULL) != 0)
            return false;
        p += 8;
        n -= 8;
    }
    while (n > 0) {
        if (static_cast<unsigned char>(*p) >= 0x80)
            return false;
        ++p;
        --n;
    }
    return true;
}

std::string UnicodeText::repairingUTF8(std::string_view bytes) {
    if (isASCII(bytes))
        return std::string(bytes);
    std::string out;
    icu::UnicodeString::fromUTF8(piece(bytes)).toUTF8String(out);
    return out;
}

std::optional<std::string> UnicodeText::nfc(std::string_view text) {
    return normalized(text, true);
}

std::optional<std::string> UnicodeText::nfd(std::string_view text) {
    return normalized(text, false);
}

bool UnicodeText::isNFC(std::string_view text) {
    if (!fitsICU(text))
        return false;
    if (UnicodeText::isASCII(text))
        return true;
    if (!isValidUTF8(text))
        return false;
    const icu::Normalizer2* n = normalizer(true);
    if (n == nullptr)
        return false;
    UErrorCode status = U_ZERO_ERROR;
    const bool result = n->isNormalizedUTF8(piece(text), status);
    return U_SUCCESS(status) && result;
}

bool UnicodeText::canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b)
        return isValidText(a);
    // Two different ASCII texts are never equivalent.
    if (UnicodeText::isASCII(a) && UnicodeText::isASCII(b))
        return false;
    auto na = nfc(a);
    if (!na)
        return false;
    auto nb = nfc(b);
    return nb && *na == *nb;
}

std::vector<std::string> UnicodeText::characters(std::string_view text) {
    std::vector<std::string> out;
    if (!isValidText(text))
        return out;
    size_t start = 0;
    walkClusters(text, [&](size_t end) {
        out.emplace_back(text.substr(start, end - start));
        start = end;
        return true;
    });
    return out;
}

size_t UnicodeText::characterCount(std::string_view text) {
    if (!isValidText(text))
        return 0;
    size_t count = 0;
    walkClusters(text, [&](size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string UnicodeText::prefix(std::string_view text, size_t n) {
    if (n == 0)
        return {};
    std::string_view valid = text.substr(0, validPrefixLength(text));
    size_t taken = 0;
    size_t cut = 0;
    walkClusters(valid, [&](size_t end) {
        cut = end;
        return ++taken < n;
    });
    return std::string(valid.substr(0, cut));
}

std::string UnicodeText::suffix(std::string_view text, size_t n) {
    if (n == 0 || !isValidText(text))
        return {};
    const size_t count = characterCount(text);
    if (n >= count)
        return std::string(text);
    size_t skipped = 0;
    size_t cut = 0;
    walkClusters(text, [&](size_t end) {
        cut = end;
        return ++skipped < count - n;
    });
    return std::string(text.substr(cut));
}

bool UnicodeText::isSingleCharacter(std::string_view text) {
    if (text.empty() || !isValidText(text))
        return false;
    size_t first = 0;
    walkClusters(text, [&](size_t end) {
        first = end;
        return false;
    });
    return first == text.size();
}

std::optional<std::string> UnicodeText::uppercased(std::string_view text) {
    return caseMapped(
        text,
        [](const char* locale, uint32_t options, icu::StringPiece src, icu::ByteSink& sink, icu::Edits* edits,
           UErrorCode& status) { icu::CaseMap::utf8ToUpper(locale, options, src, sink, edits, status); },
        [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c; });
}

std::optional<std::string> UnicodeText::lowercased(std::string_view text) {
    return caseMapped(
        text,
        [](const char* locale, uint32_t options, icu::StringPiece src, icu::ByteSink& sink, icu::Edits* edits,
           UErrorCode& status) { icu::CaseMap::utf8ToLower(locale, options, src, sink, edits, status); },
        [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c; });
}

int UnicodeText::compareScalars(std::string_view a, std::string_view b) {
    // UTF-8 preserves scalar order byte for byte, so the byte comparison is the scalar comparison.
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::optional<std::vector<char32_t>> UnicodeText::scalars(std::string_view text) {
    if (!fitsICU(text))
        return std::nullopt;
    std::vector<char32_t> out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t offset = 0;
    while (offset < length) {
        UChar32 c;
        U8_NEXT(bytes, offset, length, c);
        if (c < 0)
            return std::nullopt;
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
    if (!fitsICU(text))
        return std::string(text);
    // Each end is decoded strictly: an ill-formed sequence is not white space and stops the trim, so
    // bytes that are not UTF-8 are kept exactly as they are.
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !isWhiteSpace(static_cast<char32_t>(c)))
            break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, begin, previous, c);
        if (c < 0 || !isWhiteSpace(static_cast<char32_t>(c)))
            break;
        end = previous;
    }
    return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

namespace {

std::optional<std::string> joinedAsList(const std::vector<std::string>& items, const icu::Locale& locale) {
    std::vector<icu::UnicodeString> texts;
    texts.reserve(items.size());
    for (const std::string& item : items) {
        if (!isValidUTF8(item))
            return std::nullopt;
        texts.push_back(icu::UnicodeString::fromUTF8(item));
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::ListFormatter> formatter(icu::ListFormatter::createInstance(locale, status));
    if (U_FAILURE(status) || !formatter)
        return std::nullopt;
    icu::UnicodeString joined;
    formatter->format(texts.data(), static_cast<int32_t>(texts.size()), joined, status);
    if (U_FAILURE(status))
        return std::nullopt;
    std::string out;
    joined.toUTF8String(out);
    return out;
}

}  // namespace

std::optional<std::string> UnicodeText::formattedList(const std::vector<std::string>& items,
                                                      const std::string& localeName) {
    return joinedAsList(items, icu::Locale(localeName.c_str()));
}

std::optional<std::string> UnicodeText::formattedList(const std::vector<std::string>& items) {
    return joinedAsList(items, icu::Locale::getDefault());
}

namespace {

std::optional<std::string> nameOfLanguage(const std::string& code, const icu::Locale& displayLocale) {
    if (code.empty() || !isValidUTF8(code))
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(code, status);
    if (U_FAILURE(status) || locale.isBogus() || std::strlen(locale.getLanguage()) == 0) {
        // Not a language tag: perhaps an ICU ID ("zh_Hans").
        locale = icu::Locale(code.c_str());
        if (locale.isBogus() || std::strlen(locale.getLanguage()) == 0)
            return std::nullopt;
    }
    // ICU falls back to the code itself for a language it has no name for.
    icu::UnicodeString language;
    locale.getDisplayLanguage(displayLocale, language);
    if (language.isEmpty() || language == icu::UnicodeString::fromUTF8(locale.getLanguage()))
        return std::nullopt;
    icu::UnicodeString name;
    locale.getDisplayName(displayLocale, name);
    std::string out;
    name.toUTF8String(out);
    return out;
}

}  // namespace

std::optional<std::string> UnicodeText::languageName(const std::string& code, const std::string& localeName) {
    return nameOfLanguage(code, icu::Locale(localeName.c_str()));
}

std::optional<std::string> UnicodeText::languageName(const std::string& code) {
    return nameOfLanguage(code, icu::Locale::getDefault());
}

namespace {

void sortByCollation(std::vector<std::string>& texts, const icu::Locale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    if (U_SUCCESS(status) && collator) {
        collator->setStrength(icu::Collator::SECONDARY);
        collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    }
    if (U_FAILURE(status) || !collator) {
        std::sort(texts.begin(), texts.end());
        return;
    }
    // One sort key per text: comparing keys is a byte comparison, far cheaper than collating pairs.
    std::vector<std::string> keys(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        const icu::UnicodeString text =
            icu::UnicodeString::fromUTF8(fitsICU(texts[i]) ? piece(texts[i]) : icu::StringPiece());
        std::string& key = keys[i];
        key.resize(64);
        int32_t needed = collator->getSortKey(text, reinterpret_cast<uint8_t*>(key.data()),
                                              static_cast<int32_t>(key.size()));
        if (needed > static_cast<int32_t>(key.size())) {
            key.resize(static_cast<size_t>(needed));
            needed = collator->getSortKey(text, reinterpret_cast<uint8_t*>(key.data()), needed);
        }
        key.resize(static_cast<size_t>(std::max(needed, 0)));
    }
    std::vector<size_t> order(texts.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (keys[a] != keys[b])
            return keys[a] < keys[b];
        return texts[a] < texts[b];
    });
    std::vector<std::string> sorted;
    sorted.reserve(texts.size());
    for (size_t i : order)
        sorted.push_back(std::move(texts[i]));
    texts = std::move(sorted);
}

}  // namespace

void UnicodeText::sortInFileBrowserOrder(std::vector<std::string>& texts, const std::string& localeName) {
    sortByCollation(texts, icu::Locale(localeName.c_str()));
}

void UnicodeText::sortInFileBrowserOrder(std::vector<std::string>& texts) {
    sortByCollation(texts, icu::Locale::getDefault());
}

}  // namespace ferrovel
