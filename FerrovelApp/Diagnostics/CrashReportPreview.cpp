/*
 * Prepares a report envelope for display in two separate steps. displayText encodes the envelope
 * through text, first shortening the log in a copy when it is too long; readableText then turns
 * such a JSON document into indented plain lines by walking it recursively. A failed encoding
 * travels through both steps as an empty string rather than as an exception.
 */
#include "FerrovelApp/Diagnostics/CrashReportPreview.h"

#include <exception>
#include <string_view>

#include <nlohmann/json.hpp>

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
    // A null pointer means there is no log text to cut. A log of exactly 20,000 characters is
    // shown whole; one of 20,001 loses its first.
    const std::string* log = envelope.log.logText();
    if (!log || UnicodeText::characterCount(*log) <= displayLogCharacterLimit)
        return {text(envelope), false};
    ReportEnvelope shown = envelope;
    shown.log = HarvestedLog::truncated(UnicodeText::suffix(*log, displayLogCharacterLimit));
    return {text(shown), true};
}

namespace {

using ReadableDocument = nlohmann::ordered_json;

// Indents every line alike, blank ones included. With indent 2, "a\nb\n" gives two lines, not
// three.
void appendReadableLines(std::string& out, std::string_view text, size_t indent) {
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find('\n', start);
        const std::string_view line =
            text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        out.append(indent, ' ');
        out.append(line);
        out.push_back('\n');
        // A text that ends its last line shows no empty line after it.
        if (end == std::string_view::npos || end + 1 == text.size())
            break;
        start = end + 1;
    }
}

// A member as "label: value"; an array's element (label "-") as "- value".
void appendReadableValue(std::string& out, const std::string& label, const ReadableDocument& value,
                         size_t indent) {
    const std::string head = std::string(indent, ' ') + (label == "-" ? label : label + ":");
    if (value.is_object() || value.is_array()) {
        if (value.empty()) {
            out += head + (value.is_object() ? " {}\n" : " []\n");
            return;
        }
        out += head + "\n";
        // Each level adds two spaces, so the elements of a top-level array appear as "- value" at
        // indent 2.
        for (auto it = value.begin(); it != value.end(); ++it)
            appendReadableValue(out, value.is_object() ? it.key() : std::string("-"), it.value(), indent + 2);
        return;
    }
    if (!value.is_string()) {
        out += head + " " + value.dump() + "\n";
        return;
    }
    const std::string& text = value.get_ref<const std::string&>();
    if (text.find('\n') == std::string::npos) {
        out += head + " " + text + "\n";
        return;
    }
    out += head + "\n";
    appendReadableLines(out, text, indent + 2);
}

}  // namespace

std::string readableText(const std::string& document) {
    // Parsing with exceptions turned off reports bad input as a discarded value. The ordered JSON
    // type keeps the fields in document order, where the default one would sort them by name.
    const ReadableDocument parsed = ReadableDocument::parse(document, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return document;
    std::string out;
    for (auto it = parsed.begin(); it != parsed.end(); ++it)
        appendReadableValue(out, it.key(), it.value(), 0);
    return out;
}

}  // namespace ferrovel::CrashReportPreview
