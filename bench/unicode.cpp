// UnicodeText on the texts it meets most (names, keys, trace lines): counting and cutting clusters
// and normalising, beside ICU's own break iterator walked over the same text already in UTF-16, the
// floor a UTF-8 walk is measured against.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "FerrovelCore/Support/UnicodeText.h"

namespace {

using ferrovel::UnicodeText;

const std::string& text(int64_t which) {
    static const std::string ascii = "Studio Mac mini (office, second floor) - Display 2 of 3";
    static const std::string mixed =
        "Caf\xC3\xA9 Fran\xC3\xA7ois \xE2\x80\x94 Mac \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD "
        "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7 Ba\xCC\x88r";
    return which == 0 ? ascii : mixed;
}

void label(benchmark::State& state) {
    state.SetLabel(state.range(0) == 0 ? "ascii" : "mixed");
}

void BM_CharacterCount(benchmark::State& state) {
    const std::string& t = text(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(UnicodeText::characterCount(t));
    label(state);
}
BENCHMARK(BM_CharacterCount)->Arg(0)->Arg(1);

void BM_Prefix(benchmark::State& state) {
    const std::string& t = text(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(UnicodeText::prefix(t, 20));
    label(state);
}
BENCHMARK(BM_Prefix)->Arg(0)->Arg(1);

void BM_NFC(benchmark::State& state) {
    const std::string& t = text(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(UnicodeText::nfc(t));
    label(state);
}
BENCHMARK(BM_NFC)->Arg(0)->Arg(1);

// ICU's break iterator kept, text already in UTF-16: set the text and walk every boundary.
void BM_ICUBreakIteratorUTF16(benchmark::State& state) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    const icu::UnicodeString utf16 = icu::UnicodeString::fromUTF8(text(state.range(0)));
    for (auto _ : state) {
        it->setText(utf16);
        size_t count = 0;
        for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next())
            ++count;
        benchmark::DoNotOptimize(count);
    }
    label(state);
}
BENCHMARK(BM_ICUBreakIteratorUTF16)->Arg(0)->Arg(1);

}  // namespace
