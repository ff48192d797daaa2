/*
 * Sends one report envelope as an HTTPS POST and reduces whatever happens to a SendOutcome. send
 * checks the address first, then has the envelope encoded and the URL built, posts through the
 * shared client and maps the answer's status. The address, request and status rules are static and
 * need no client. The only members that change after construction are two atomic flags, which hold
 * each notice about an unusable address to one per transport.
 */
#include "FerrovelDiagnostics/Transport/HttpsReportTransport.h"

#include <algorithm>
#include <cctype>

#include "FerrovelDiagnostics/Envelope/ReportCoding.h"
#include "platform/Log/Logger.h"

namespace ferrovel {
namespace {

const platform::Logger& logger() {
    static const platform::Logger log("app.ferrovel.diagnostics", "transport");
    return log;
}

bool isHttps(const std::string& url) {
    constexpr std::string_view scheme = "https://";
    return url.size() > scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), url.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// The base URL with "report" as the last path component: one "/" before it, ahead of any query or
// fragment.
std::string reportURL(const std::string& baseURL) {
    const size_t schemeEnd = baseURL.find("://");
    const size_t pathSearchFrom = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    size_t tail = baseURL.find_first_of("?#", pathSearchFrom);
    if (tail == std::string::npos)
        tail = baseURL.size();
    std::string path = baseURL.substr(0, tail);
    while (path.size() > pathSearchFrom && path.back() == '/')
        path.pop_back();
    return path + "/report" + baseURL.substr(tail);
}

}  // namespace

HttpsReportTransport::HttpsReportTransport(std::shared_ptr<platform::HttpsClient> client, Options options)
    : client_(std::move(client)), options_(std::move(options)) {}

std::optional<ReportRequest> HttpsReportTransport::request(const ReportEnvelope& envelope,
                                                           const std::string& baseURL) {
    std::string body;
    try {
        body = ReportCoding::encode(envelope);
    } catch (const ReportCodingError&) {
        return std::nullopt;
    }
    return ReportRequest{
        reportURL(baseURL), "POST", {{"content-type", "application/json"}}, requestTimeout, std::move(body)};
}

SendOutcome HttpsReportTransport::outcome(int status) {
    if (status >= 200 && status <= 299)
        return SendOutcome::sent;
    // These three and 429 must be tested before the general 4xx range, which would make them
    // rejected. A 404 is rejected, while a 302 or a 503 falls through to the last line.
    if (status == 401 || status == 403 || status == 408)
        return SendOutcome::transportFailure;
    if (status == 429)
        return SendOutcome::rateLimited;
    if (status >= 400 && status <= 499)
        return SendOutcome::rejected;
    return SendOutcome::transportFailure;
}

bool HttpsReportTransport::isReportAddress(const std::string& baseURL) {
    return isHttps(baseURL);
}

SendOutcome HttpsReportTransport::send(const ReportEnvelope& envelope, const std::string& baseURL) {
    if (!isHttps(baseURL)) {
        if (baseURL.empty()) {
            // exchange returns the old value, so of several sends running at once only one logs
            // the notice.
            if (!toldNoAddress_.exchange(true))
                logger().notice("reports stay on this machine: no report address is set");
        } else if (!toldNotHttps_.exchange(true)) {
            logger().notice("reports stay on this machine: the report address is not an https address");
        }
        return SendOutcome::transportFailure;
    }
    auto built = request(envelope, baseURL);
    if (!built) {
        logger().error("a report could not be encoded for sending");
        return SendOutcome::transportFailure;
    }
    try {
        platform::HttpsPostOptions options;
        // The options can shorten the request's time-out but not lengthen it: 5 seconds gives 5,
        // while 60 seconds still gives 30.
        options.timeout = std::min(options_.timeout, built->timeout);
        options.caFile = options_.caFile;
        const auto result = client_->post(built->url, built->headers, built->body, options);
        if (!result.status) {
            logger().notice("a report could not be delivered: {}", result.detail);
            return SendOutcome::transportFailure;
        }
        // The class name is needed: the local variable is already in scope here and hides the
        // function of the same name.
        const SendOutcome outcome = HttpsReportTransport::outcome(*result.status);
        if (outcome != SendOutcome::sent)
            logger().notice("the report service answered {}", *result.status);
        return outcome;
    } catch (const std::exception& e) {
        logger().error("a report could not be sent: {}", e.what());
        return SendOutcome::transportFailure;
    }
}

}  // namespace ferrovel
