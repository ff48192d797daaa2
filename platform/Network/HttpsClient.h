#pragma once
// HTTPS requests to a web service that proves itself by its certificate chain (the report service),
// as opposed to the pinned peers of Tls.h. Only what the callers need: one POST, answered by its
// status; the body of the answer is never read.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ferrovel::platform {

struct HttpsPostOptions {
    // The whole exchange, connecting included, ends with a failure once it takes longer.
    std::chrono::milliseconds timeout{30'000};
    // The certificate authorities to trust, in one PEM file; none: the system's own.
    std::optional<std::filesystem::path> caFile;
};

// The answer to one request: its HTTP status, or why there is none.
struct HttpsResult {
    enum class Failure : uint8_t {
        refused,      // the URL is not https, or a header could not be sent as given
        unreachable,  // no connection (name, refused, reset)
        timedOut,
        untrusted,  // the TLS handshake failed or the certificate was not trusted
        other,
    };
    std::optional<int> status;
    std::optional<Failure> failure;
    std::string detail;  // the client library's words, for the log

    static HttpsResult answered(int status) { return {status, std::nullopt, {}}; }
    static HttpsResult failed(Failure failure, std::string detail) {
        return {std::nullopt, failure, std::move(detail)};
    }
};

using HttpsHeaders = std::vector<std::pair<std::string, std::string>>;

class HttpsClient {
public:
    virtual ~HttpsClient() = default;
    // Sends one POST and waits for the answer's status. Safe to call from several threads at once.
    virtual HttpsResult post(const std::string& url, const HttpsHeaders& headers, const std::string& body,
                             const HttpsPostOptions& options) = 0;
};

// libcurl, one easy handle per request: https only, the peer's chain and host name verified, TLS 1.2
// or later, redirects answered by their status rather than followed, no proxy from the environment, no
// cookies, no signals.
class LiveHttpsClient final : public HttpsClient {
public:
    LiveHttpsClient();
    HttpsResult post(const std::string& url, const HttpsHeaders& headers, const std::string& body,
                     const HttpsPostOptions& options) override;
};

// Records each request and answers with the next scripted result (a failure once none is left).
class ScriptedHttpsClient final : public HttpsClient {
public:
    struct Request {
        std::string url;
        HttpsHeaders headers;
        std::string body;
        HttpsPostOptions options;
    };
    void script(HttpsResult result);
    std::vector<Request> requests() const;
    HttpsResult post(const std::string& url, const HttpsHeaders& headers, const std::string& body,
                     const HttpsPostOptions& options) override;

private:
    mutable std::mutex mutex_;
    std::deque<HttpsResult> results_;
    std::vector<Request> requests_;
};

}  // namespace ferrovel::platform
