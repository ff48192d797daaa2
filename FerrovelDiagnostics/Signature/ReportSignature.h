#pragma once
// A crash signature: a short fingerprint of a crash made from its exception type and the
// image-relative positions of the first frames of the crashing thread. Read from a crash report in
// the header-plus-JSON form (one header line, then a JSON body), before the report is redacted.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovel {

// What a signature is computed from.
struct CrashSignatureInput {
    std::string exceptionType;
    // One to five frames of the crashing thread, in order, each "image name+offset" ("Ferrovel+4242").
    std::vector<std::string> frames;
    bool operator==(const CrashSignatureInput&) const = default;
};

namespace ReportSignature {

// The input a report's text gives, or none when it has no header line, no exception type or no
// frames, or is not the expected JSON.
std::optional<CrashSignatureInput> parse(std::string_view ips);
// The first 16 lower-case hex digits of the SHA-256 of the exception type and the frames, one per
// line. The same input gives the same signature on every Mac and in every run.
std::string compute(const CrashSignatureInput& input);

}  // namespace ReportSignature

}  // namespace ferrovel
