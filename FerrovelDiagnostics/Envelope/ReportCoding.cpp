/*
 * Turns a ReportEnvelope into compact JSON text and back, refusing what does not fit with a
 * ReportCodingError. Going out, encode builds an nlohmann value through to_json and hands it to
 * writeValue, which walks it recursively and appends to one string. Coming in, read parses the
 * bytes and from_json pulls the fields out by name through small typed readers that check
 * presence, then type, then content. The functions keep no state between calls.
 */
#include "FerrovelDiagnostics/Envelope/ReportCoding.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {

using nlohmann::json;

namespace {

std::string kindLabel(ReportCodingError::Kind kind) {
    switch (kind) {
        case ReportCodingError::Kind::unreadable:
            return "unreadable document";
        case ReportCodingError::Kind::missingKey:
            return "missing key";
        case ReportCodingError::Kind::typeMismatch:
            return "wrong type";
        case ReportCodingError::Kind::dataCorrupted:
            return "corrupted value";
        case ReportCodingError::Kind::unencodable:
            return "cannot encode";
    }
    return "coding error";
}

// An empty path means the top level: "kind" alone stays "kind", and under the path "log" it
// becomes "log.kind".
std::string joinKey(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
}

// Checks the whole text before appending a byte, then copies stretches that need no escape in one
// go. For "a/b" the loop appends "a" and "\/" at index 1 and sets runStart to 2; the append after
// the loop adds "b".
void writeString(std::string& out, std::string_view text) {
    if (!isValidUTF8(text))
        throw ReportCodingError(ReportCodingError::Kind::unencodable, {}, "a text is not valid UTF-8");
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    size_t runStart = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Without the cast, a byte of a multi-byte UTF-8 character could be a negative char,
        // compare below 0x20 and be escaped on its own.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c != '/')
            continue;
        out.append(text.data() + runStart, i - runStart);
        runStart = i + 1;
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '/':
                out.append("\\/");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                out.append("\\u00");
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
        }
    }
    out.append(text.data() + runStart, text.size() - runStart);
    out.push_back('"');
}

// Calls itself for the items of arrays and objects, so the call depth follows the nesting of the
// value. A throw part way leaves partial text in out, which write discards with its local string.
void writeValue(std::string& out, const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            out.append("null");
            return;
        case json::value_t::boolean:
            out.append(value.get<bool>() ? "true" : "false");
            return;
        case json::value_t::number_integer:
            out.append(std::to_string(value.get<int64_t>()));
            return;
        case json::value_t::number_unsigned:
            out.append(std::to_string(value.get<uint64_t>()));
            return;
        case json::value_t::number_float: {
            const double d = value.get<double>();
            // dump would write NaN and the infinities as null, changing the value without an
            // error, so they are refused first.
            if (!std::isfinite(d))
                throw ReportCodingError(ReportCodingError::Kind::unencodable, {}, "a number is not finite");
            out.append(value.dump());
            return;
        }
        case json::value_t::string:
            writeString(out, value.get_ref<const std::string&>());
            return;
        case json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : value) {
                if (!first)
                    out.push_back(',');
                first = false;
                writeValue(out, item);
            }
            out.push_back(']');
            return;
        }
        case json::value_t::object: {
            // nlohmann keeps an object's keys in a sorted map (byte order, which is code point order).
            out.push_back('{');
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first)
                    out.push_back(',');
                first = false;
                writeString(out, key);
                out.push_back(':');
                writeValue(out, item);
            }
            out.push_back('}');
            return;
        }
        case json::value_t::binary:
        case json::value_t::discarded:
            break;
    }
    throw ReportCodingError(ReportCodingError::Kind::unencodable, {}, "a value has no JSON form");
}

// A key holding null counts as present, so it is the caller's type check that refuses it, as
// typeMismatch and not missingKey. The result refers into object and must not outlive it.
const json& requiredValue(const json& object, const std::string& key, const std::string& path) {
    const auto it = object.find(key);
    if (it == object.end())
        throw ReportCodingError(ReportCodingError::Kind::missingKey, joinKey(path, key), "no value");
    return *it;
}

std::optional<std::string> optionalString(const json& object, const std::string& key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw ReportCodingError(ReportCodingError::Kind::typeMismatch, key, "expected a string");
    return it->get<std::string>();
}

// Accepts a number by its value, not its spelling: 7, 7.0 and 7e0 all give 7, while 7.5 is a
// typeMismatch.
int64_t requiredInteger(const json& object, const std::string& key) {
    const json& value = requiredValue(object, key, {});
    // is_number_integer is also true for unsigned values, which is how the parser stores
    // non-negative integers. Without the second test 9223372036854775808 would wrap to a negative
    // number instead of meeting the range check below.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<int64_t>();
    if (value.is_number_unsigned() && value.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
        return static_cast<int64_t>(value.get<uint64_t>());
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The upper bound is exclusive because 2^63 is exact as a double and the int64_t maximum
        // is not; -2^63 is itself a valid int64_t. Casting a double outside this range is
        // undefined behaviour. NaN fails the trunc comparison.
        if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<int64_t>(d);
    }
    throw ReportCodingError(ReportCodingError::Kind::typeMismatch, key, "expected an integer");
}

// T is deduced from the function's address, which works because each FromRaw function has a name
// of its own; an overloaded name such as rawValue would be ambiguous.
template <typename T>
T requiredRaw(const json& object, const std::string& key, const std::string& path,
              std::optional<T> (*fromRaw)(std::string_view)) {
    const std::string text = ReportCoding::requiredString(object, key, path);
    const auto value = fromRaw(text);
    if (!value)
        throw ReportCodingError(ReportCodingError::Kind::dataCorrupted, joinKey(path, key),
                                "not one of the allowed values");
    return *value;
}

// Reads exactly count digits; a text that ends early, a sign or a space gives false. out may then
// hold a partial number, so it counts only after true. The callers ask for at most four digits,
// which cannot overflow an int.
bool digits(std::string_view text, size_t from, size_t count, int& out) {
    out = 0;
    for (size_t i = from; i < from + count; ++i) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9')
            return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// The "kind" text decides which other key is required: "text" for the first two cases, "reason"
// for unavailable. A key that belongs to another case is ignored.
HarvestedLog logFromJSON(const json& value) {
    if (!value.is_object())
        throw ReportCodingError(ReportCodingError::Kind::typeMismatch, "log", "expected an object");
    const std::string kind = ReportCoding::requiredString(value, "kind", "log");
    if (kind == "text")
        return HarvestedLog::text(ReportCoding::requiredString(value, "text", "log"));
    if (kind == "truncated")
        return HarvestedLog::truncated(ReportCoding::requiredString(value, "text", "log"));
    if (kind == "unavailable")
        return HarvestedLog::unavailable(requiredRaw(value, "reason", "log", &LogUnavailableReasonFromRaw));
    throw ReportCodingError(ReportCodingError::Kind::dataCorrupted, "log.kind",
                            "not one of the allowed values");
}

// Dereferencing logText is valid in the first two cases because kind() comes from the index of the
// same variant that logText looks into.
json logToJSON(const HarvestedLog& log) {
    json out = json::object();
    switch (log.kind()) {
        case HarvestedLog::Kind::text:
            out["kind"] = "text";
            out["text"] = *log.logText();
            break;
        case HarvestedLog::Kind::truncated:
            out["kind"] = "truncated";
            out["text"] = *log.logText();
            break;
        case HarvestedLog::Kind::unavailable:
            out["kind"] = "unavailable";
            out["reason"] = std::string(rawValue(std::get<HarvestedLog::Unavailable>(log.value).reason));
            break;
    }
    return out;
}

}  // namespace

ReportCodingError::ReportCodingError(Kind kind, std::string key, std::string detail)
    : kind_(kind), key_(std::move(key)) {
    // Uses key_ because the parameter key has already been moved from. A log without a kind gives:
    // report coding: missing key "log.kind": no value.
    message_ = key_.empty() ? fmt::format("report coding: {}: {}", kindLabel(kind_), detail)
                            : fmt::format("report coding: {} \"{}\": {}", kindLabel(kind_), key_, detail);
}

namespace ReportCoding {

std::string write(const json& value) {
    std::string out;
    writeValue(out, value);
    return out;
}

json read(std::string_view bytes) {
    try {
        return json::parse(bytes.begin(), bytes.end());
    } catch (const json::exception& e) {
        throw ReportCodingError(ReportCodingError::Kind::unreadable, {}, e.what());
    }
}

std::string encode(const ReportEnvelope& envelope) {
    // The conversion calls to_json, which does not check the texts; one that is not UTF-8 is
    // refused when write reaches it.
    return write(json(envelope));
}

ReportEnvelope decode(std::string_view bytes) {
    return read(bytes).get<ReportEnvelope>();
}

std::string dateText(ReportDate date) {
    using namespace std::chrono;
    // floor rounds towards the past, which keeps the time of day from going negative before 1970.
    // Half a second before the epoch becomes second -1, on day -1, leaving 86399 seconds:
    // 1969-12-31T23:59:59Z.
    const auto seconds = floor<std::chrono::seconds>(date);
    const auto day = floor<days>(seconds);
    const year_month_day ymd(day);
    const hh_mm_ss<std::chrono::seconds> time(seconds - day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", int(ymd.year()), unsigned(ymd.month()),
                       unsigned(ymd.day()), time.hours().count(), time.minutes().count(),
                       time.seconds().count());
}

ReportDate parseDate(std::string_view text, const std::string& key) {
    using namespace std::chrono;
    const auto corrupted = [&]() {
        return ReportCodingError(ReportCodingError::Kind::dataCorrupted, key, "not an internet date-time");
    };
    int y, mo, d, h, mi, s;
    // The size test comes first because the indexing after it relies on it: 19 characters of date
    // and time and at least one of zone.
    if (text.size() < 20 || !digits(text, 0, 4, y) || text[4] != '-' || !digits(text, 5, 2, mo) ||
        text[7] != '-' || !digits(text, 8, 2, d) || text[10] != 'T' || !digits(text, 11, 2, h) ||
        text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s))
        throw corrupted();
    int offsetMinutes = 0;
    const std::string_view zone = text.substr(19);
    if (zone != "Z") {
        int oh, om;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) ||
            zone[3] != ':' || !digits(zone, 4, 2, om) || oh > 23 || om > 59)
            throw corrupted();
        // The offset is how far local time is ahead of UTC, so it is subtracted below: 00:30 at
        // "+01:00" gives 60 minutes and becomes 23:30 UTC on the day before.
        offsetMinutes = (zone[0] == '-' ? -1 : 1) * (oh * 60 + om);
    }
    const year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
    // digits checks only the form, so impossible dates such as 30 February are refused here,
    // before sys_days converts them. A leap second written as 60 is refused too.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59)
        throw corrupted();
    const int64_t epochSeconds = int64_t(sys_days(ymd).time_since_epoch().count()) * 86400 + h * 3600 +
                                 mi * 60 + s - int64_t(offsetMinutes) * 60;
    // Four-digit years reach further than ReportDate may. With a clock that counts nanoseconds in
    // 64 bits the limit is 9223372035 seconds, about 292 years either side of 1970; beyond it the
    // conversion in the return would overflow.
    const int64_t limit = duration_cast<std::chrono::seconds>(ReportDate::duration::max()).count() - 1;
    if (epochSeconds > limit || epochSeconds < -limit)
        throw corrupted();
    return ReportDate(duration_cast<ReportDate::duration>(std::chrono::seconds(epochSeconds)));
}

std::string requiredString(const json& object, const std::string& key, const std::string& path) {
    const json& value = requiredValue(object, key, path);
    if (!value.is_string())
        throw ReportCodingError(ReportCodingError::Kind::typeMismatch, joinKey(path, key),
                                "expected a string");
    return value.get<std::string>();
}

ReportDate requiredDate(const json& object, const std::string& key, const std::string& path) {
    // parseDate gets the joined key, so a malformed date is reported under the same name as a
    // missing one.
    return parseDate(requiredString(object, key, path), joinKey(path, key));
}

}  // namespace ReportCoding

void to_json(json& out, const ReportEnvelope& e) {
    out = json::object();
    out["schemaVersion"] = e.schemaVersion;
    out["reportID"] = e.reportID;
    out["installID"] = e.installID;
    out["kind"] = std::string(rawValue(e.kind));
    out["occurredAt"] = ReportCoding::dateText(e.occurredAt);
    out["appVersion"] = e.appVersion;
    out["appBuild"] = e.appBuild;
    out["channel"] = std::string(rawValue(e.channel));
    out["osVersion"] = e.osVersion;
    out["hardwareModel"] = e.hardwareModel;
    out["locale"] = e.locale;
    if (e.crashText)
        out["crashText"] = *e.crashText;
    // The payload stays a JSON string: its own quotes are escaped and it is not nested as an
    // object.
    if (e.metricKitJSON)
        out["metricKitJSON"] = *e.metricKitJSON;
    out["log"] = logToJSON(e.log);
    if (e.userDescription)
        out["userDescription"] = *e.userDescription;
    if (e.userEmail)
        out["userEmail"] = *e.userEmail;
    if (e.signature)
        out["signature"] = *e.signature;
}

// The first field that fails throws, so a document with several bad fields reports the earliest in
// this order. e then keeps the fields already set; decode never returns such an envelope.
void from_json(const json& in, ReportEnvelope& e) {
    if (!in.is_object())
        throw ReportCodingError(ReportCodingError::Kind::typeMismatch, {}, "expected an object");
    using ReportCoding::requiredString;
    e.schemaVersion = requiredInteger(in, "schemaVersion");
    e.reportID = requiredString(in, "reportID", {});
    e.installID = requiredString(in, "installID", {});
    e.kind = requiredRaw(in, "kind", {}, &ReportKindFromRaw);
    e.occurredAt = ReportCoding::requiredDate(in, "occurredAt", {});
    e.appVersion = requiredString(in, "appVersion", {});
    e.appBuild = requiredString(in, "appBuild", {});
    e.channel = requiredRaw(in, "channel", {}, &ChannelFromRaw);
    e.osVersion = requiredString(in, "osVersion", {});
    e.hardwareModel = requiredString(in, "hardwareModel", {});
    e.locale = requiredString(in, "locale", {});
    e.crashText = optionalString(in, "crashText");
    e.metricKitJSON = optionalString(in, "metricKitJSON");
    e.log = logFromJSON(requiredValue(in, "log", {}));
    e.userDescription = optionalString(in, "userDescription");
    e.userEmail = optionalString(in, "userEmail");
    e.signature = optionalString(in, "signature");
}

}  // namespace ferrovel
