#pragma once
// A report as the user is shown it: the JSON document the report coding writes, with a long log cut,
// in the shown copy only, to its last 20,000 characters. What is sent keeps the whole log.

#include <cstddef>
#include <string>

#include "FerrovelDiagnostics/Envelope/ReportEnvelope.h"

namespace ferrovel::CrashReportPreview {

// The most log characters (user-perceived characters) a preview shows.
constexpr size_t displayLogCharacterLimit = 20'000;

struct Display {
    std::string text;
    // True when the shown log is the tail of a longer one.
    bool isTruncated = false;
    bool operator==(const Display&) const = default;
};

// The envelope's document exactly as encoded; empty when it cannot be encoded.
std::string text(const ReportEnvelope& envelope);
// The document with a log (whole or truncated) longer than the limit replaced by its last 20,000
// characters as a truncated log, marked as such; any other envelope shown unchanged.
Display displayText(const ReportEnvelope& envelope);
// The document as a person reads it: one "name: value" line per field in the document's order,
// nested fields indented under their name, and each text as its own characters (line breaks,
// quotes and non-ASCII letters as themselves, a text of several lines indented below its name).
// What is sent stays the document itself; a text that is no JSON document is returned as it is.
std::string readableText(const std::string& document);

}  // namespace ferrovel::CrashReportPreview
