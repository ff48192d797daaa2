/*
 * Maps the report enumerations to their raw texts and back through one table each, and gives
 * access to a log's text whichever case holds it. Both directions use the same table, so a name
 * changed there changes what is written and what is accepted.
 */
#include "FerrovelDiagnostics/Envelope/ReportEnvelope.h"

#include <array>

namespace ferrovel {
namespace {

template <typename T, size_t N>
std::optional<T> fromRaw(const std::array<std::string_view, N>& names, std::string_view raw) {
    for (size_t i = 0; i < N; ++i)
        if (names[i] == raw)
            return static_cast<T>(i);
    return std::nullopt;
}

// A name's position is its enumerator's value, so these tables must keep the order of the
// enumerations: "hang" at index 1 is ReportKind::hang.
constexpr std::array<std::string_view, 3> kindNames = {"crash", "hang", "userReport"};
constexpr std::array<std::string_view, 2> channelNames = {"dev", "production"};
constexpr std::array<std::string_view, 6> reasonNames = {
    "rolledOut", "permissionDenied", "timedOut", "notAttempted", "truncatedAway", "harvesterFailed"};

}  // namespace

std::string_view rawValue(ReportKind kind) {
    // at throws std::out_of_range for a value outside the table.
    return kindNames.at(static_cast<size_t>(kind));
}
std::optional<ReportKind> ReportKindFromRaw(std::string_view raw) {
    return fromRaw<ReportKind>(kindNames, raw);
}

std::string_view rawValue(Channel channel) {
    return channelNames.at(static_cast<size_t>(channel));
}
std::optional<Channel> ChannelFromRaw(std::string_view raw) {
    return fromRaw<Channel>(channelNames, raw);
}

std::string_view rawValue(LogUnavailableReason reason) {
    return reasonNames.at(static_cast<size_t>(reason));
}
std::optional<LogUnavailableReason> LogUnavailableReasonFromRaw(std::string_view raw) {
    return fromRaw<LogUnavailableReason>(reasonNames, raw);
}

// The pointer refers into value, so it is good only until the log is changed or destroyed.
const std::string* HarvestedLog::logText() const {
    if (const auto* t = std::get_if<Text>(&value))
        return &t->text;
    if (const auto* t = std::get_if<Truncated>(&value))
        return &t->text;
    return nullptr;
}

}  // namespace ferrovel
