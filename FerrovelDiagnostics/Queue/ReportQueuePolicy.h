#pragma once
// Which consented reports wait for delivery, for how long, how many and in which order, and whether a
// report stays queued after an attempt. Pure rules: the current time is passed in.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "FerrovelDiagnostics/Envelope/ReportEnvelope.h"

namespace ferrovel {

// A consented report waiting to be sent.
struct QueuedReport {
    ReportEnvelope envelope;
    ReportDate firstQueuedAt;
    ReportDate consentedAt;
    bool operator==(const QueuedReport&) const = default;
};

// Keys "envelope", "firstQueuedAt", "consentedAt", dates in the report coding's form; written with
// ReportCoding::write. from_json throws ReportCodingError.
void to_json(nlohmann::json& json, const QueuedReport& report);
void from_json(const nlohmann::json& json, QueuedReport& report);

// The result of one delivery attempt.
enum class SendOutcome : uint8_t { sent, rateLimited, rejected, transportFailure };

// What becomes of a report after an attempt.
enum class QueueDecision : uint8_t { keep, drop };

namespace ReportQueuePolicy {

constexpr size_t maxReports = 3;
constexpr std::chrono::seconds maxAge{604'800};  // seven days

// The queue with the report added: reports seven days old or older dropped, newest first (the added
// one ahead of an entry queued at the same time), at most three.
std::vector<QueuedReport> admit(const std::vector<QueuedReport>& queue, const QueuedReport& adding,
                                ReportDate now);
// What may be kept of a queue read back from storage: neither queued nor consented in the future nor
// seven days ago or earlier; newest first, at most three.
std::vector<QueuedReport> restore(const std::vector<QueuedReport>& queue, ReportDate now);
// True while the consent is neither in the future nor seven days old.
bool mayResend(const QueuedReport& report, ReportDate now);
// Delivered and rejected reports go; rate-limited and failed ones stay.
QueueDecision afterSend(SendOutcome outcome);

}  // namespace ReportQueuePolicy

}  // namespace ferrovel
