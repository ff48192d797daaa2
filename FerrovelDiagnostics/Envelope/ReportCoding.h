#pragma once
// The JSON form of report envelopes, and the one writer and reader of every diagnostics document: the
// upload body, the stored queue and the last sent report are all written here, so the bytes stored and
// the bytes sent are the same.
//
// Written: one compact object (no white space between tokens) with its keys sorted, absent optional
// fields left out (never null), "/" written as "\/", control characters with the standard escapes,
// everything else outside ASCII as UTF-8, dates as "2026-12-19T13:45:07Z" (UTC, whole seconds; a
// fraction of a second is dropped). Read: missing or null optional fields are absent, the raw values
// of the enumerations are matched exactly, dates take the internet date-time form without a fraction
// of a second, unknown keys are ignored.

#include <cstdint>
#include <exception>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "FerrovelDiagnostics/Envelope/ReportEnvelope.h"

namespace ferrovel {

// Why a document could not be read, or a value not written.
class ReportCodingError : public std::exception {
public:
    enum class Kind : uint8_t {
        unreadable,     // not JSON (or not UTF-8)
        missingKey,     // a required key is not there
        typeMismatch,   // a key holds a value of another type
        dataCorrupted,  // a value of the right type that is not one the record allows
        unencodable,    // a text that is not valid UTF-8 cannot be written
    };
    ReportCodingError(Kind kind, std::string key, std::string detail);
    Kind kind() const { return kind_; }
    // The key concerned ("log.reason" inside the log), empty when none is.
    const std::string& key() const { return key_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Kind kind_;
    std::string key_;
    std::string message_;
};

namespace ReportCoding {

// The document of one envelope. Throws ReportCodingError (unencodable) when a text is not UTF-8.
std::string encode(const ReportEnvelope& envelope);
// Throws ReportCodingError.
ReportEnvelope decode(std::string_view bytes);

// The same writer over any JSON value (records that hold envelopes write through it).
// Throws ReportCodingError (unencodable).
std::string write(const nlohmann::json& value);
// Parses a document; throws ReportCodingError (unreadable).
nlohmann::json read(std::string_view bytes);

// "2026-12-19T13:45:07Z".
std::string dateText(ReportDate date);
// The internet date-time form ("Z" or a "+01:00" offset, no fraction of a second); throws
// ReportCodingError (dataCorrupted) naming `key` for anything else.
ReportDate parseDate(std::string_view text, const std::string& key);

// Field readers for the records built on this one; each throws ReportCodingError naming the key.
std::string requiredString(const nlohmann::json& object, const std::string& key, const std::string& path);
ReportDate requiredDate(const nlohmann::json& object, const std::string& key, const std::string& path);

}  // namespace ReportCoding

// nlohmann's hooks; from_json throws ReportCodingError.
void to_json(nlohmann::json& json, const ReportEnvelope& envelope);
void from_json(const nlohmann::json& json, ReportEnvelope& envelope);

}  // namespace ferrovel
