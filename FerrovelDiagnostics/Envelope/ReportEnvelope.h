#pragma once
// The one record the diagnostics pipeline builds, redacts, caps, queues, stores, shows and uploads: a
// crash report, a hang report or a report the user starts by hand.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ferrovel {

// An instant; the report's JSON form keeps whole seconds of it.
using ReportDate = std::chrono::system_clock::time_point;

// What a report is about. Raw values "crash", "hang", "userReport".
enum class ReportKind : uint8_t { crash, hang, userReport };
std::string_view rawValue(ReportKind kind);
// The case whose raw value is exactly the text (letter case counts), or none.
std::optional<ReportKind> ReportKindFromRaw(std::string_view raw);

// The distribution channel of the build. Raw values "dev", "production".
enum class Channel : uint8_t { dev, production };
std::string_view rawValue(Channel channel);
std::optional<Channel> ChannelFromRaw(std::string_view raw);

// Why a report carries no log text; raw values are the case names. Only the size cap sets
// truncatedAway, once it has halved a log to nothing.
enum class LogUnavailableReason : uint8_t {
    rolledOut,
    permissionDenied,
    timedOut,
    notAttempted,
    truncatedAway,
    harvesterFailed,
};
std::string_view rawValue(LogUnavailableReason reason);
std::optional<LogUnavailableReason> LogUnavailableReasonFromRaw(std::string_view raw);

// The slice of the application's log a report carries, or why it carries none.
struct HarvestedLog {
    // The harvested text, whole.
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };
    // A text that was shortened, by the harvester's own limit or by the size cap.
    struct Truncated {
        std::string text;
        bool operator==(const Truncated&) const = default;
    };
    // No text, and why.
    struct Unavailable {
        LogUnavailableReason reason = LogUnavailableReason::notAttempted;
        bool operator==(const Unavailable&) const = default;
    };
    enum class Kind : uint8_t { text, truncated, unavailable };

    std::variant<Text, Truncated, Unavailable> value = Unavailable{};
    bool operator==(const HarvestedLog&) const = default;

    static HarvestedLog text(std::string text) { return {Text{std::move(text)}}; }
    static HarvestedLog truncated(std::string text) { return {Truncated{std::move(text)}}; }
    static HarvestedLog unavailable(LogUnavailableReason reason) { return {Unavailable{reason}}; }

    Kind kind() const { return static_cast<Kind>(value.index()); }
    // The text of the text and truncated cases; none for unavailable.
    const std::string* logText() const;
};

// One report. Its `signature` is the crash signature (a hash of the exception type and the first
// frames of the crashing thread): nothing here signs with a key.
struct ReportEnvelope {
    int64_t schemaVersion = 1;
    std::string reportID;
    std::string installID;
    ReportKind kind = ReportKind::crash;
    ReportDate occurredAt;
    std::string appVersion;
    std::string appBuild;
    Channel channel = Channel::production;
    std::string osVersion;
    std::string hardwareModel;
    std::string locale;
    // The redacted text of the system's crash or hang report; absent in user reports.
    std::optional<std::string> crashText;
    // A diagnostic payload carried as JSON text; carried by the coding, filled by no builder.
    std::optional<std::string> metricKitJSON;
    HarvestedLog log;
    // What the user wrote about the problem, redacted.
    std::optional<std::string> userDescription;
    // The reply address the user typed, as typed.
    std::optional<std::string> userEmail;
    // Sixteen lower-case hex digits, or absent when none could be computed.
    std::optional<std::string> signature;

    bool operator==(const ReportEnvelope&) const = default;
};

}  // namespace ferrovel
