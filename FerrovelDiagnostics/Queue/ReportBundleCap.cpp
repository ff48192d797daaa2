/*
 * Measures an envelope by really encoding it and strips it in stages, measuring again after each
 * stage but the last. The log shrinks first, then the optional parts go, and the first version
 * that fits is returned.
 */
#include "FerrovelDiagnostics/Queue/ReportBundleCap.h"

#include <limits>

#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelDiagnostics/Envelope/ReportCoding.h"

namespace ferrovel::ReportBundleCap {

int64_t encodedSize(const ReportEnvelope& envelope) {
    try {
        return static_cast<int64_t>(ReportCoding::encode(envelope).size());
    } catch (const ReportCodingError&) {
        // A failed encoding counts as too large for every limit below this value, so stripping
        // goes on.
        return std::numeric_limits<int64_t>::max();
    }
}

ReportEnvelope fit(ReportEnvelope envelope, int64_t limit) {
    const auto fits = [&]() { return encodedSize(envelope) <= limit; };
    if (fits())
        return envelope;

    const bool hadText = envelope.log.logText() != nullptr;
    if (hadText) {
        // Halve by user-perceived characters, keeping the end, where the incident is.
        std::string current = *envelope.log.logText();
        size_t count = UnicodeText::characterCount(current);
        while (count > 0) {
            // Integer halving guarantees an end: 5 characters are tried as 2, 1 and then 0, which
            // leaves the unavailable marker.
            const size_t kept = count / 2;
            std::string half = UnicodeText::suffix(current, kept);
            envelope.log = half.empty() ? HarvestedLog::unavailable(LogUnavailableReason::truncatedAway)
                                        : HarvestedLog::truncated(half);
            if (fits())
                return envelope;
            if (half.empty())
                break;
            current = std::move(half);
            count = kept;
        }
        // Also covers a log whose text is empty, for which the loop never runs.
        envelope.log = HarvestedLog::unavailable(LogUnavailableReason::truncatedAway);
        if (fits())
            return envelope;
    }
    if (envelope.metricKitJSON) {
        envelope.metricKitJSON.reset();
        if (fits())
            return envelope;
    }
    // Nothing is measured after this last step, so callers needing certainty must check the size
    // themselves.
    envelope.userDescription.reset();
    return envelope;
}

}  // namespace ferrovel::ReportBundleCap
