#include "FerrovelApp/Diagnostics/CrashReportPreview.h"

#include <exception>

#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelDiagnostics/Envelope/ReportCoding.h"

namespace ferrovel::CrashReportPreview {

std::string text(const ReportEnvelope& envelope) {
    try {
        // The coding writes only valid UTF-8 and refuses a text that is not.
        return ReportCoding::encode(envelope);
    } catch (const std::exception&) {
        return {};
    }
}

Display displayText(const ReportEnvelope& envelope) {
    const std::string* log = envelope.log.logText();
    if (!log || UnicodeText::characterCount(*log) <= displayLogCharacterLimit)
        return {text(envelope), false};
    ReportEnvelope shown = envelope;
    shown.log = HarvestedLog::truncated(UnicodeText::suffix(*log, displayLogCharacterLimit));
    return {text(shown), true};
}

}  // namespace ferrovel::CrashReportPreview
