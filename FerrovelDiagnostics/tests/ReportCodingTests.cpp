#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "FerrovelDiagnostics/Envelope/ReportCoding.h"
#include "platform/Foundation/Process.h"

namespace ferrovel {
namespace {

using nlohmann::json;
using namespace std::chrono;

ReportDate codedAt(int64_t epochMs) {
    return ReportDate(duration_cast<ReportDate::duration>(milliseconds(epochMs)));
}

ReportEnvelope minimalEnvelope() {
    ReportEnvelope e;
    e.reportID = "5B1C6F0E-2A44-4F0B-9D8E-7C1A2B3C4D5E";
    e.installID = "0F0E0D0C-0B0A-4908-8706-050403020100";
    e.kind = ReportKind::crash;
    e.occurredAt = codedAt(1'766'150'707'000);  // 2025-12-19T13:25:07Z
    e.appVersion = "1.4.2";
    e.appBuild = "142";
    e.channel = Channel::production;
    e.osVersion = "Debian 12";
    e.hardwareModel = "Mac15,3";
    e.locale = "en_GB";
    e.log = HarvestedLog::unavailable(LogUnavailableReason::notAttempted);
    return e;
}

void expectCodingError(const std::string& document, ReportCodingError::Kind kind, const std::string& key) {
    try {
        ReportCoding::decode(document);
        ADD_FAILURE() << "decoded " << document;
    } catch (const ReportCodingError& e) {
        EXPECT_EQ(e.kind(), kind) << e.what();
        EXPECT_EQ(e.key(), key) << e.what();
    }
}

// The minimal document with one key replaced (or removed, for a null value).
std::string withKey(const std::string& key, const json& value) {
    json document = json::parse(ReportCoding::encode(minimalEnvelope()));
    if (value.is_null())
        document.erase(key);
    else
        document[key] = value;
    return document.dump();
}

TEST(ReportCodingCodec, MinimalEnvelopeHasTwelveKeysAndNoNull) {
    const std::string bytes = ReportCoding::encode(minimalEnvelope());
    EXPECT_EQ(
        bytes,
        R"({"appBuild":"142","appVersion":"1.4.2","channel":"production","hardwareModel":"Mac15,3",)"
        R"("installID":"0F0E0D0C-0B0A-4908-8706-050403020100","kind":"crash","locale":"en_GB",)"
        R"("log":{"kind":"unavailable","reason":"notAttempted"},"occurredAt":"2025-12-19T13:25:07Z",)"
        R"("osVersion":"Debian 12","reportID":"5B1C6F0E-2A44-4F0B-9D8E-7C1A2B3C4D5E","schemaVersion":1})");
    EXPECT_EQ(json::parse(bytes).size(), 12u);
    EXPECT_EQ(bytes.find("null"), std::string::npos);
}

TEST(ReportCodingCodec, WritesEveryFieldSortedWithEscapedSolidus) {
    ReportEnvelope e = minimalEnvelope();
    e.crashText = "Path: /home/anna/Ferrovel\n\t\"quoted\" \\ \x01 caf\xC3\xA9";
    e.metricKitJSON = "{}";
    e.log = HarvestedLog::truncated("tail");
    e.userDescription = "it froze";
    e.userEmail = "";
    e.signature = "0123456789abcdef";
    const std::string bytes = ReportCoding::encode(e);
    EXPECT_NE(bytes.find(R"("crashText":"Path: \/home\/anna\/Ferrovel\n\t\"quoted\" \\ \u0001 caf)"
                         "\xC3\xA9\""),
              std::string::npos)
        << bytes;
    std::vector<std::string> keys;
    const json parsed = json::parse(bytes);
    for (const auto& [key, value] : parsed.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"appBuild", "appVersion", "channel", "crashText",
                                              "hardwareModel", "installID", "kind", "locale", "log",
                                              "metricKitJSON", "occurredAt", "osVersion", "reportID",
                                              "schemaVersion", "signature", "userDescription", "userEmail"}));
    EXPECT_NE(bytes.find(R"("log":{"kind":"truncated","text":"tail"})"), std::string::npos);
}

TEST(ReportCodingCodec, TruncatedAwayIsTwoKeysInOrder) {
    ReportEnvelope e = minimalEnvelope();
    e.log = HarvestedLog::unavailable(LogUnavailableReason::truncatedAway);
    EXPECT_NE(ReportCoding::encode(e).find(R"("log":{"kind":"unavailable","reason":"truncatedAway"})"),
              std::string::npos);
}

TEST(ReportCodingCodec, TextThatIsNotUTF8CannotBeWritten) {
    ReportEnvelope e = minimalEnvelope();
    e.crashText = std::string("bad \xC3");
    EXPECT_THROW(ReportCoding::encode(e), ReportCodingError);
}

TEST(ReportCodingCodec, DatesDropTheirFraction) {
    const struct {
        int64_t ms;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {999, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {951'782'400'000, "2000-02-29T00:00:00Z"},
        {4'102'444'799'999, "2099-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ReportCoding::dateText(codedAt(c.ms)), c.text);
        EXPECT_EQ(ReportCoding::parseDate(c.text, "occurredAt"), floor<seconds>(codedAt(c.ms)));
    }
}

std::string randomText(std::mt19937& random) {
    // ASCII with every escape, the solidus, DEL, accents, CJK, the line separators, emoji and the last
    // scalars of the planes.
    static const char32_t pool[] = {
        U'a',      U'Z',          U'0',          U' ',          U'/',      U'\\',     U'"',      U'\'',
        U'\n',     U'\r',         U'\t',         U'\b',         U'\f',     U'\x01',   U'\x1f',   U'\x7f',
        U'<',      U'&',          U'\u00e9',     U'\u0301',     U'\u4e2d', U'\u2028', U'\u2029', U'\ufeff',
        U'\uffff', U'\U0001F600', U'\U0001F1FA', U'\U0010FFFF', U'\u00a0'};
    std::string out;
    const size_t length = random() % 24;
    for (size_t i = 0; i < length; ++i) {
        const char32_t c = pool[random() % std::size(pool)];
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Python's json module, told to sort keys, write compactly and leave text outside ASCII as it is, with
// "/" then escaped, writes the same bytes as our encoder for every envelope.
TEST(ReportCodingCodec, PythonOracleAgreesOnGeneratedEnvelopes) {
    std::mt19937 random(20261219);
    std::string descriptions;
    std::vector<std::string> ours;
    for (int i = 0; i < 1000; ++i) {
        ReportEnvelope e;
        e.schemaVersion = int64_t(random() % 5) - 1;
        e.reportID = randomText(random);
        e.installID = randomText(random);
        e.kind = static_cast<ReportKind>(random() % 3);
        const int64_t ms = int64_t(random() % 4'000'000'000'000ull) - 100'000'000'000;
        e.occurredAt = codedAt(ms);
        e.appVersion = randomText(random);
        e.appBuild = randomText(random);
        e.channel = static_cast<Channel>(random() % 2);
        e.osVersion = randomText(random);
        e.hardwareModel = randomText(random);
        e.locale = randomText(random);
        const auto maybe = [&]() -> std::optional<std::string> {
            if (random() % 2)
                return randomText(random);
            return std::nullopt;
        };
        e.crashText = maybe();
        e.metricKitJSON = maybe();
        switch (random() % 3) {
            case 0:
                e.log = HarvestedLog::text(randomText(random));
                break;
            case 1:
                e.log = HarvestedLog::truncated(randomText(random));
                break;
            default:
                e.log = HarvestedLog::unavailable(static_cast<LogUnavailableReason>(random() % 6));
        }
        e.userDescription = maybe();
        e.userEmail = maybe();
        e.signature = maybe();
        ours.push_back(ReportCoding::encode(e));

        json description = json::parse(ours.back());
        description.erase("occurredAt");
        description["occurredAtMs"] = ms;
        descriptions += description.dump(-1, ' ', true) + "\n";  // ASCII only, with \u escapes
    }
    platform::ProcessOptions options;
    options.stdinBytes = descriptions;
    options.environment["PYTHONIOENCODING"] = "utf-8";
    const auto result = platform::runProcess(
        {"python3", "-c",
         "import sys, json, datetime\n"
         "for line in sys.stdin:\n"
         "    d = json.loads(line)\n"
         "    ms = d.pop('occurredAtMs')\n"
         "    t = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + "
         "datetime.timedelta(seconds=ms // 1000)\n"
         "    d['occurredAt'] = t.strftime('%Y-%m-%dT%H:%M:%SZ')\n"
         "    out = json.dumps(d, sort_keys=True, separators=(',', ':'), ensure_ascii=False)\n"
         "    sys.stdout.write(out.replace('/', '\\\\/') + '\\n')\n"},
        options);
    ASSERT_TRUE(result.succeeded()) << result.standardError;
    std::vector<std::string> theirs;
    size_t start = 0;
    for (size_t end; (end = result.standardOutput.find('\n', start)) != std::string::npos; start = end + 1)
        theirs.push_back(result.standardOutput.substr(start, end - start));
    ASSERT_EQ(theirs.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i)
        ASSERT_EQ(ours[i], theirs[i]) << "envelope " << i;
}

TEST(ReportCodingDecoder, RoundTripKeepsEverythingButTheFraction) {
    ReportEnvelope e = minimalEnvelope();
    e.occurredAt += milliseconds(750);
    e.kind = ReportKind::userReport;
    e.channel = Channel::dev;
    e.crashText = "text /with/ \"all\" \xF0\x9F\x98\x80";
    e.metricKitJSON = "{\"a\":1}";
    e.log = HarvestedLog::text("line 1\nline 2");
    e.userDescription = "desc";
    e.userEmail = "a@b.example";
    e.signature = "0123456789abcdef";
    ReportEnvelope expected = e;
    expected.occurredAt = floor<seconds>(e.occurredAt);
    EXPECT_EQ(ReportCoding::decode(ReportCoding::encode(e)), expected);
}

TEST(ReportCodingDecoder, NullOptionalsEqualAbsentOnesAndUnknownKeysAreIgnored) {
    json document = json::parse(ReportCoding::encode(minimalEnvelope()));
    document["signature"] = nullptr;
    document["userEmail"] = nullptr;
    document["futureField"] = {1, 2};
    document["log"]["text"] = "ignored for unavailable";
    document["log"]["extra"] = true;
    EXPECT_EQ(ReportCoding::decode(document.dump()), minimalEnvelope());
    // A date with an offset is the same instant in UTC.
    document["occurredAt"] = "2025-12-19T14:25:07+01:00";
    EXPECT_EQ(ReportCoding::decode(document.dump()), minimalEnvelope());
}

TEST(ReportCodingDecoder, EmptyAndAbsentReplyAddressesDiffer) {
    ReportEnvelope withEmpty = minimalEnvelope();
    withEmpty.userEmail = "";
    EXPECT_NE(withEmpty, minimalEnvelope());
    EXPECT_EQ(ReportCoding::decode(ReportCoding::encode(withEmpty)), withEmpty);
}

TEST(ReportCodingDecoder, RefusesWhatTheRecordCannotHold) {
    using K = ReportCodingError::Kind;
    const struct {
        const char* what;
        std::string document;
        K kind;
        std::string key;
    } cases[] = {
        {"not JSON", "{\"kind\":", K::unreadable, ""},
        {"not UTF-8", "{\"reportID\":\"\xC3\"}", K::unreadable, ""},
        {"a list", "[]", K::typeMismatch, ""},
        {"deeply nested lists", std::string(100'000, '[') + std::string(100'000, ']'), K::typeMismatch, ""},
        {"kind in another case", withKey("kind", "Crash"), K::dataCorrupted, "kind"},
        {"unknown channel", withKey("channel", "beta"), K::dataCorrupted, "channel"},
        {"fractional date", withKey("occurredAt", "2025-12-19T13:25:07.250Z"), K::dataCorrupted,
         "occurredAt"},
        {"date without zone", withKey("occurredAt", "2025-12-19T13:25:07"), K::dataCorrupted, "occurredAt"},
        {"lower-case zone", withKey("occurredAt", "2025-12-19T13:25:07z"), K::dataCorrupted, "occurredAt"},
        {"no such day", withKey("occurredAt", "2025-02-29T13:25:07Z"), K::dataCorrupted, "occurredAt"},
        {"hour 24", withKey("occurredAt", "2025-12-19T24:00:00Z"), K::dataCorrupted, "occurredAt"},
        {"date as a number", withKey("occurredAt", 1766150707), K::typeMismatch, "occurredAt"},
        {"missing report ID", withKey("reportID", nullptr), K::missingKey, "reportID"},
        {"missing log", withKey("log", nullptr), K::missingKey, "log"},
        {"version as text", withKey("schemaVersion", "1"), K::typeMismatch, "schemaVersion"},
        {"fractional version", withKey("schemaVersion", 1.5), K::typeMismatch, "schemaVersion"},
        {"signature as a number", withKey("signature", 7), K::typeMismatch, "signature"},
        {"text log without text", withKey("log", {{"kind", "text"}}), K::missingKey, "log.text"},
        {"truncated log with reason only", withKey("log", {{"kind", "truncated"}, {"reason", "timedOut"}}),
         K::missingKey, "log.text"},
        {"unavailable without reason", withKey("log", {{"kind", "unavailable"}, {"text", "x"}}),
         K::missingKey, "log.reason"},
        {"unknown reason", withKey("log", {{"kind", "unavailable"}, {"reason", "TimedOut"}}),
         K::dataCorrupted, "log.reason"},
        {"unknown log kind", withKey("log", {{"kind", "binary"}}), K::dataCorrupted, "log.kind"},
        {"log as text", withKey("log", "none"), K::typeMismatch, "log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectCodingError(c.document, c.kind, c.key);
    }
}

}  // namespace
}  // namespace ferrovel
