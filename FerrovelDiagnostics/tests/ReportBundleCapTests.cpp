/*
 * Checks how an envelope is cut down until its encoded form fits a byte limit. The log goes first,
 * halved from the front until it fits or is gone, then the MetricKit payload, then the user's
 * description; the crash text and signature stay whole. Limits are mostly taken from the encoded
 * size of the wanted result, so one byte less forces the next step. ICU's own break iterator
 * serves as an independent check that no visible character is split.
 */
#include <gtest/gtest.h>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>

#include "FerrovelDiagnostics/Envelope/ReportCoding.h"
#include "FerrovelDiagnostics/Queue/ReportBundleCap.h"

namespace ferrovel {

// Gives readable failure messages such as truncated(ij). It stands outside the unnamed namespace
// because googletest finds it by argument-dependent lookup in the namespace of HarvestedLog. A
// null text means the log is unavailable, so the std::get matches.
void PrintTo(const HarvestedLog& log, std::ostream* out) {
    if (const std::string* text = log.logText())
        *out << (log.kind() == HarvestedLog::Kind::text ? "text(" : "truncated(") << *text << ")";
    else
        *out << "unavailable(" << rawValue(std::get<HarvestedLog::Unavailable>(log.value).reason) << ")";
}

namespace {

ReportEnvelope envelopeWithLog(HarvestedLog log) {
    ReportEnvelope e;
    e.reportID = "R";
    e.installID = "I";
    e.occurredAt = ReportDate(std::chrono::seconds(1'766'150'707));
    e.appVersion = "1.0";
    e.appBuild = "1";
    e.osVersion = "Debian 12";
    e.hardwareModel = "pc";
    e.locale = "en";
    e.log = std::move(log);
    return e;
}

// Measures the envelope as if it already held the given log. A limit made this way accounts for
// JSON escaping and for how the log's kind is written, without fixed numbers in the tests.
int64_t sizeWith(const ReportEnvelope& base, HarvestedLog log) {
    ReportEnvelope e = base;
    e.log = std::move(log);
    return ReportBundleCap::encodedSize(e);
}

TEST(ReportBundleCap, WithinTheLimitComesBackUnchanged) {
    ReportEnvelope e = envelopeWithLog(HarvestedLog::text("abc"));
    e.metricKitJSON = "{}";
    e.userDescription = "d";
    // The limit is inclusive: an envelope of exactly that size is left alone.
    EXPECT_EQ(ReportBundleCap::fit(e, ReportBundleCap::encodedSize(e)), e);
    EXPECT_EQ(ReportBundleCap::fit(e, ReportBundleCap::maxBytes), e);
}

// Halving rounds down, so ten characters become 5, 2 and 1 before the log is replaced by a reason.
// A limit one byte below the size with "fghij" skips that step and gives "ij".
TEST(ReportBundleCap, HalvesTheLogKeepingItsEnd) {
    const ReportEnvelope e = envelopeWithLog(HarvestedLog::truncated("abcdefghij"));
    const auto gone = HarvestedLog::unavailable(LogUnavailableReason::truncatedAway);
    const struct {
        const char* what;
        int64_t limit;
        HarvestedLog expected;
    } cases[] = {
        {"to 5", sizeWith(e, HarvestedLog::truncated("fghij")), HarvestedLog::truncated("fghij")},
        {"to 2", sizeWith(e, HarvestedLog::truncated("fghij")) - 1, HarvestedLog::truncated("ij")},
        {"to 1", sizeWith(e, HarvestedLog::truncated("j")), HarvestedLog::truncated("j")},
        {"then gone", sizeWith(e, HarvestedLog::truncated("j")) - 1, gone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ReportBundleCap::fit(e, c.limit).log, c.expected);
    }
    // A three-character log that must go entirely passes through one character.
    const ReportEnvelope three = envelopeWithLog(HarvestedLog::truncated("xyz"));
    EXPECT_EQ(ReportBundleCap::fit(three, sizeWith(three, HarvestedLog::truncated("z")) - 1).log, gone);
    // An empty log goes at once.
    const ReportEnvelope empty = envelopeWithLog(HarvestedLog::text(""));
    EXPECT_EQ(ReportBundleCap::fit(empty, ReportBundleCap::encodedSize(empty) - 1).log, gone);
}

// The log is already unavailable here, so the reduction starts with the payload. The original
// reason, timedOut, must survive and not be replaced by truncatedAway.
TEST(ReportBundleCap, ThenThePayloadThenTheDescription) {
    ReportEnvelope e = envelopeWithLog(HarvestedLog::unavailable(LogUnavailableReason::timedOut));
    e.metricKitJSON = std::string(100, 'm');
    e.userDescription = std::string(100, 'd');
    e.userEmail = "a@b.example";
    e.signature = "0123456789abcdef";
    ReportEnvelope withoutPayload = e;
    withoutPayload.metricKitJSON.reset();
    ReportEnvelope withoutBoth = withoutPayload;
    withoutBoth.userDescription.reset();

    EXPECT_EQ(ReportBundleCap::fit(e, ReportBundleCap::encodedSize(withoutPayload)), withoutPayload);
    EXPECT_EQ(ReportBundleCap::fit(e, ReportBundleCap::encodedSize(withoutPayload) - 1), withoutBoth);
    // Still over the limit: the most reduced envelope, the reason kept.
    EXPECT_EQ(ReportBundleCap::fit(e, 10), withoutBoth);
}

TEST(ReportBundleCap, ACrashTextOverTheLimitStaysOver) {
    ReportEnvelope e = envelopeWithLog(HarvestedLog::text(std::string(5000, 'l')));
    e.crashText = std::string(2'000, 'c');
    e.metricKitJSON = "{}";
    e.userDescription = "d";
    e.signature = "0123456789abcdef";
    // The crash text alone is twice the limit. The result is still too big after all reductions,
    // so a caller cannot take a fitted envelope to be within its limit.
    const ReportEnvelope fitted = ReportBundleCap::fit(e, 1'000);
    EXPECT_EQ(fitted.log, HarvestedLog::unavailable(LogUnavailableReason::truncatedAway));
    EXPECT_EQ(fitted.metricKitJSON, std::nullopt);
    EXPECT_EQ(fitted.userDescription, std::nullopt);
    EXPECT_EQ(fitted.crashText, e.crashText);
    EXPECT_EQ(fitted.signature, e.signature);
    EXPECT_GT(ReportBundleCap::encodedSize(fitted), 1'000);
}

// The grapheme clusters of a text by ICU's own break iterator, as UTF-8 pieces.
std::vector<std::string> clusters(const std::string& text) {
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    EXPECT_TRUE(U_SUCCESS(status));
    it->setText(u);
    std::vector<std::string> out;
    // Boundaries are offsets in UTF-16 units, and each piece runs from one up to the next. An
    // empty text gives DONE at once and so no pieces.
    for (int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE;
         start = end, end = it->next()) {
        std::string piece;
        u.tempSubStringBetween(start, end).toUTF8String(piece);
        out.push_back(piece);
    }
    return out;
}

TEST(ReportBundleCap, NeverSplitsACharacter) {
    // Family and flag sequences, a skin tone, a combining accent and a CR LF pair.
    const std::string unit =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"
        "\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8\xF0\x9F\x87\xAC\xF0\x9F\x87\xA7"
        "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"
        "e\xCC\x81"
        "\r\n"
        "x";
    std::string log;
    for (int i = 0; i < 300; ++i)
        log += unit;
    const auto all = clusters(log);
    const ReportEnvelope e = envelopeWithLog(HarvestedLog::text(log));
    // The numbers are the bytes left for the log itself. One unit takes 48 bytes before escaping,
    // so 41 leaves room for less than a single unit.
    for (int64_t limit :
         {sizeWith(e, HarvestedLog::text("")) + 3000, sizeWith(e, HarvestedLog::text("")) + 777,
          sizeWith(e, HarvestedLog::text("")) + 41}) {
        SCOPED_TRACE(limit);
        const ReportEnvelope fitted = ReportBundleCap::fit(e, limit);
        ASSERT_EQ(fitted.log.kind(), HarvestedLog::Kind::truncated);
        const std::string& kept = *fitted.log.logText();
        EXPECT_LE(ReportBundleCap::encodedSize(fitted), limit);
        // The kept text is exactly the last k clusters of the original.
        const auto keptClusters = clusters(kept);
        // Fatal, because a longer list would make the subtraction below step in front of the first
        // element.
        ASSERT_LE(keptClusters.size(), all.size());
        EXPECT_TRUE(std::equal(keptClusters.begin(), keptClusters.end(), all.end() - keptClusters.size()));
    }
}

TEST(ReportBundleCap, AHugeLogFitsTheMillionBytes) {
    std::string log;
    for (int i = 0; log.size() < 3'000'000; ++i)
        log += "line " + std::to_string(i) + " /path/\n";
    const ReportEnvelope fitted =
        ReportBundleCap::fit(envelopeWithLog(HarvestedLog::text(log)), ReportBundleCap::maxBytes);
    EXPECT_LE(ReportBundleCap::encodedSize(fitted), ReportBundleCap::maxBytes);
    ASSERT_EQ(fitted.log.kind(), HarvestedLog::Kind::truncated);
    EXPECT_TRUE(std::string_view(log).ends_with(*fitted.log.logText()));
    // Guards against cutting too much. Three million bytes halve to about 1,500,000, 750,000 and
    // 375,000; a further halving to 187,500 would fail here.
    EXPECT_GT(fitted.log.logText()->size(), 300'000u);
}

}  // namespace
}  // namespace ferrovel
