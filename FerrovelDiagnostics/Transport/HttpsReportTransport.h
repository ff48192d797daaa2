#pragma once
// The report transport over HTTPS: one POST of the envelope's JSON to "report" under the service's
// base URL. A base URL that is empty or not https sends nothing: reports then stay on this machine.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelDiagnostics/Transport/ReportTransport.h"
#include "platform/Network/HttpsClient.h"

namespace ferrovel {

// One upload as the transport builds it.
struct ReportRequest {
    std::string url;
    std::string method;
    platform::HttpsHeaders headers;
    std::chrono::milliseconds timeout{0};
    std::string body;
    bool operator==(const ReportRequest&) const = default;
};

class HttpsReportTransport final : public ReportTransport {
public:
    struct Options {
        // The whole request; 30 seconds unless a test shortens it.
        std::chrono::milliseconds timeout = requestTimeout;
        // The authorities that vouch for the service; none: the system's.
        std::optional<std::filesystem::path> caFile;
    };
    static constexpr std::chrono::milliseconds requestTimeout{30'000};

    HttpsReportTransport(std::shared_ptr<platform::HttpsClient> client, Options options);

    // POST to the base URL's path with "report" appended after exactly one "/", "content-type:
    // application/json", the 30-second time-out and the envelope's JSON as the body; none when the
    // envelope cannot be encoded.
    static std::optional<ReportRequest> request(const ReportEnvelope& envelope, const std::string& baseURL);
    // What an answer's status means for the report.
    static SendOutcome outcome(int status);
    // Whether a report can leave for the base URL: an https address with something after the scheme.
    static bool isReportAddress(const std::string& baseURL);

    SendOutcome send(const ReportEnvelope& envelope, const std::string& baseURL) override;

private:
    std::shared_ptr<platform::HttpsClient> client_;
    Options options_;
    std::atomic<bool> toldNoAddress_{false};
    std::atomic<bool> toldNotHttps_{false};
};

}  // namespace ferrovel
