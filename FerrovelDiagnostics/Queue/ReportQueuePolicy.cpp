/*
 * Converts queued reports to and from JSON and decides which of them stay queued. Admitting a
 * report and restoring a stored queue both filter by age and then share one step that sorts and
 * cuts the list. Admission looks at the queue time alone, while restoring also checks the consent
 * time and turns away future dates. The input queue is never modified; callers get a new list.
 */
#include "FerrovelDiagnostics/Queue/ReportQueuePolicy.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "FerrovelDiagnostics/Envelope/ReportCoding.h"

namespace ferrovel {

using nlohmann::json;

void to_json(json& out, const QueuedReport& report) {
    out = json::object();
    out["envelope"] = report.envelope;
    out["firstQueuedAt"] = ReportCoding::dateText(report.firstQueuedAt);
    out["consentedAt"] = ReportCoding::dateText(report.consentedAt);
}

void from_json(const json& in, QueuedReport& report) {
    if (!in.is_object())
        throw ReportCodingError(ReportCodingError::Kind::typeMismatch, {}, "expected an object");
    const auto envelope = in.find("envelope");
    if (envelope == in.end())
        throw ReportCodingError(ReportCodingError::Kind::missingKey, "envelope", "no value");
    // Fields are assigned one by one, so an exception from a date leaves the envelope already
    // replaced.
    report.envelope = envelope->get<ReportEnvelope>();
    report.firstQueuedAt = ReportCoding::requiredDate(in, "firstQueuedAt", {});
    report.consentedAt = ReportCoding::requiredDate(in, "consentedAt", {});
}

namespace ReportQueuePolicy {
namespace {

bool youngerThanMaxAge(ReportDate date, ReportDate now) {
    // An age of exactly maxAge is too old. A future date gives a negative age and passes, hence
    // the separate comparisons with now elsewhere.
    return now - date < maxAge;
}

std::vector<QueuedReport> newestFirst(std::vector<QueuedReport> list) {
    // The sort must be stable: admit puts the new report first, so on equal times it stays ahead
    // and an older entry falls to the cut.
    std::stable_sort(list.begin(), list.end(), [](const QueuedReport& a, const QueuedReport& b) {
        return a.firstQueuedAt > b.firstQueuedAt;
    });
    if (list.size() > maxReports)
        list.resize(maxReports);
    return list;
}

}  // namespace

std::vector<QueuedReport> admit(const std::vector<QueuedReport>& queue, const QueuedReport& adding,
                                ReportDate now) {
    std::vector<QueuedReport> list;
    if (youngerThanMaxAge(adding.firstQueuedAt, now))
        list.push_back(adding);
    for (const auto& report : queue)
        if (youngerThanMaxAge(report.firstQueuedAt, now))
            list.push_back(report);
    return newestFirst(std::move(list));
}

std::vector<QueuedReport> restore(const std::vector<QueuedReport>& queue, ReportDate now) {
    std::vector<QueuedReport> list;
    // Both dates must hold: a report queued yesterday on a consent eight days old is dropped.
    for (const auto& report : queue)
        if (report.firstQueuedAt <= now && youngerThanMaxAge(report.firstQueuedAt, now) &&
            mayResend(report, now))
            list.push_back(report);
    return newestFirst(std::move(list));
}

bool mayResend(const QueuedReport& report, ReportDate now) {
    return report.consentedAt <= now && youngerThanMaxAge(report.consentedAt, now);
}

QueueDecision afterSend(SendOutcome outcome) {
    switch (outcome) {
        case SendOutcome::sent:
        case SendOutcome::rejected:
            return QueueDecision::drop;
        case SendOutcome::rateLimited:
        case SendOutcome::transportFailure:
            return QueueDecision::keep;
    }
    // Reached only by a value outside the enumerators; the report then stays queued.
    return QueueDecision::keep;
}

}  // namespace ReportQueuePolicy

}  // namespace ferrovel
