/*
 * Checks how a report becomes an HTTPS POST and how the answer becomes a SendOutcome. Plain tests
 * cover the status mapping and the request's URL, headers and body; a scripted client then shows
 * what send passes on without a network. The live suite sends through the real client to one
 * report server on loopback, which hands back the requests it read in order. Tests there share
 * that server, so each has to read the requests it caused or the next test would receive them. A
 * listener that never answers stands in for a proxy and for a dead server.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "FerrovelDiagnostics/Envelope/ReportCoding.h"
#include "FerrovelDiagnostics/Transport/HttpsReportTransport.h"
#include "FerrovelDiagnostics/tests/ReportServer.h"
#include "platform/Foundation/Process.h"
#include "platform/Log/Logger.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel {
namespace {

using namespace std::chrono_literals;

// All values are fixed, so two calls encode to the same bytes and a test can compare a body with a
// fresh sample. The crash text holds multi-byte UTF-8 characters, which makes those comparisons
// cover more than ASCII.
ReportEnvelope sampleEnvelope() {
    ReportEnvelope e;
    e.reportID = "5B1C6F0E-2A44-4F0B-9D8E-7C1A2B3C4D5E";
    e.installID = "0F0E0D0C-0B0A-4908-8706-050403020100";
    e.occurredAt = ReportDate(std::chrono::seconds(1'766'150'707));
    e.appVersion = "1.4.2";
    e.appBuild = "142";
    e.osVersion = "Debian 12";
    e.hardwareModel = "pc";
    e.locale = "de_CH";
    e.crashText = "Path: ~/Library/Ferrovel \xE2\x80\x94 caf\xC3\xA9";
    e.log = HarvestedLog::text("line\n");
    e.signature = "0123456789abcdef";
    return e;
}

// Writes two lower-case digits per byte, the form in which the test server reports a body; 0xC3
// becomes "c3". The loop variable is unsigned because a negative char would give an index outside
// the digits.
std::string hex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xF]);
    }
    return out;
}

// The values sit on both sides of the range edges: 199 and 200, 299 and 300, 499 and 500. Among
// the 4xx codes listed, 401, 403 and 408 count as transport failures and 429 as rate limited,
// while the others are rejections. The values 0 and -1, which are no HTTP status, count as
// transport failures.
TEST(ReportTransportOutcome, MapsEveryStatus) {
    const struct {
        int status;
        SendOutcome expected;
    } cases[] = {
        {200, SendOutcome::sent},
        {204, SendOutcome::sent},
        {299, SendOutcome::sent},
        {100, SendOutcome::transportFailure},
        {199, SendOutcome::transportFailure},
        {300, SendOutcome::transportFailure},
        {302, SendOutcome::transportFailure},
        {400, SendOutcome::rejected},
        {401, SendOutcome::transportFailure},
        {403, SendOutcome::transportFailure},
        {404, SendOutcome::rejected},
        {408, SendOutcome::transportFailure},
        {413, SendOutcome::rejected},
        {422, SendOutcome::rejected},
        {429, SendOutcome::rateLimited},
        {499, SendOutcome::rejected},
        {500, SendOutcome::transportFailure},
        {503, SendOutcome::transportFailure},
        {0, SendOutcome::transportFailure},
        {-1, SendOutcome::transportFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(HttpsReportTransport::outcome(c.status), c.expected);
    }
}

// Slashes at the end of the path are dropped before /report is added, so one, two or none give the
// same URL. A query stays behind the new path and its own slashes are left alone: /v1/?token=a/b
// becomes /v1/report?token=a/b.
TEST(HttpsReportTransportRequest, PostsTheEncodersBytesToReport) {
    const struct {
        const char* base;
        const char* url;
    } cases[] = {
        {"https://reports.example/v1", "https://reports.example/v1/report"},
        {"https://reports.example/v1/", "https://reports.example/v1/report"},
        {"https://reports.example/v1//", "https://reports.example/v1/report"},
        {"https://reports.example", "https://reports.example/report"},
        {"https://reports.example/", "https://reports.example/report"},
        {"https://reports.example/v1/?token=a/b", "https://reports.example/v1/report?token=a/b"},
    };
    const ReportEnvelope e = sampleEnvelope();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        const auto request = HttpsReportTransport::request(e, c.base);
        ASSERT_TRUE(request.has_value());
        // The 30 seconds are the default time-out, since no options are passed here.
        EXPECT_EQ(*request,
                  (ReportRequest{
                      c.url, "POST", {{"content-type", "application/json"}}, 30s, ReportCoding::encode(e)}));
    }
    ReportEnvelope unencodable = e;
    // The byte 0xFF cannot occur in UTF-8, so the envelope has no encoding and there is no request
    // to build.
    unencodable.userDescription = std::string("\xFF");
    EXPECT_EQ(HttpsReportTransport::request(unencodable, "https://reports.example"), std::nullopt);
}

TEST(HttpsReportTransportRequest, SendsOnlyToAnHttpsAddress) {
    const auto client = std::make_shared<platform::ScriptedHttpsClient>();
    HttpsReportTransport transport(client, {});
    // The capture has to exist before the first send, because the messages are logged while
    // sending.
    platform::LogCapture log;
    for (const char* base :
         {"", "http://127.0.0.1:9/", "ftp://reports.example/", "https://", "reports.example"})
        EXPECT_EQ(transport.send(sampleEnvelope(), base), SendOutcome::transportFailure) << base;
    EXPECT_TRUE(client->requests().empty());
    // Each once, and an address that is set is not called missing.
    const auto lines = log.lines();
    // The empty address accounts for the first message and the other four for the second, yet each
    // appears once: the transport does not repeat itself for every refused send.
    for (const char* said : {"reports stay on this machine: no report address is set",
                             "reports stay on this machine: the report address is not an https address"})
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(said) != std::string::npos; }),
                  1)
            << said;
    for (const char* base : {"", "http://127.0.0.1:9/", "https://", "reports.example"})
        EXPECT_FALSE(HttpsReportTransport::isReportAddress(base)) << base;
    // The scheme is compared without regard to case.
    EXPECT_TRUE(HttpsReportTransport::isReportAddress("HTTPS://reports.example/v1"));

    // The address is acceptable this time, so it is the encoding that fails, and it does so before
    // the client is called.
    ReportEnvelope unencodable = sampleEnvelope();
    unencodable.crashText = std::string("\xC3");
    EXPECT_EQ(transport.send(unencodable, "https://reports.example"), SendOutcome::transportFailure);
    EXPECT_TRUE(client->requests().empty());
}

TEST(HttpsReportTransportRequest, HandsTheRequestToTheClient) {
    const auto client = std::make_shared<platform::ScriptedHttpsClient>();
    HttpsReportTransport transport(client, {250ms, std::filesystem::path("/etc/test-ca.pem")});
    // The scripted results are used in the order they were added, one per send: a status, a
    // failure without a status, then a success.
    client->script(platform::HttpsResult::answered(429));
    client->script(platform::HttpsResult::failed(platform::HttpsResult::Failure::timedOut, "timed out"));
    client->script(platform::HttpsResult::answered(201));
    EXPECT_EQ(transport.send(sampleEnvelope(), "HTTPS://reports.example/v1"), SendOutcome::rateLimited);
    EXPECT_EQ(transport.send(sampleEnvelope(), "https://reports.example/v1"), SendOutcome::transportFailure);
    EXPECT_EQ(transport.send(sampleEnvelope(), "https://reports.example/v1"), SendOutcome::sent);
    const auto requests = client->requests();
    // This check is fatal because the lines below index the list.
    ASSERT_EQ(requests.size(), 3u);
    // The upper-case scheme is passed on as it was given; accepting it does not rewrite it.
    EXPECT_EQ(requests[0].url, "HTTPS://reports.example/v1/report");
    EXPECT_EQ(requests[1].body, ReportCoding::encode(sampleEnvelope()));
    EXPECT_EQ(requests[1].headers, (platform::HttpsHeaders{{"content-type", "application/json"}}));
    // The time-out from the options replaces the default of 30 seconds.
    EXPECT_EQ(requests[2].options.timeout, 250ms);
    EXPECT_EQ(requests[2].options.caFile, std::filesystem::path("/etc/test-ca.pem"));
}

// A loopback listener that never accepts: connections wait in its backlog and are never answered.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The address starts zeroed, so the port is 0 and the system picks a free one; getsockname
        // then reads back which it was. Tests running side by side therefore do not compete for a
        // fixed port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The calls depend on one another in this order, and the first to fail stops the chain. It
        // is reported with ADD_FAILURE because googletest's fatal assertions cannot be used in a
        // constructor.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "no loopback listener";
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    int port() const { return port_; }
    // True when a connection has reached the backlog.
    bool wasConnected() const {
        pollfd p{fd_, POLLIN, 0};
        // A listening socket is readable while a finished connection waits to be accepted. The
        // zero time-out makes this a look at the present state, not a wait.
        return ::poll(&p, 1, 0) > 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The report service on loopback, shared by the suite's tests.
class HttpsReportTransportLive : public ::testing::Test {
protected:
    // The server is started once for the whole suite. Its raw pointer owns it from here until
    // TearDownTestSuite deletes it, and it is null if the server could not be started.
    static void SetUpTestSuite() {
        server_ =
            testsupport::ReportServer::start(FERROVEL_SOURCE_DIR "/FerrovelDiagnostics/tests/report_server.py")
                .release();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // Skipping here keeps the test body from running, so the bodies can use the server without
        // checking the pointer.
        if (!server_)
            GTEST_SKIP() << "no report server";
        base_ = server_->base();
    }

    // Makes a transport with its own live client that takes the named certificate from the server
    // as its authority. The tests pass "server" for the one that vouches for the service and
    // "other" for one that does not.
    static HttpsReportTransport trusting(const std::string& ca, std::chrono::milliseconds timeout = 20s) {
        return HttpsReportTransport(std::make_shared<platform::LiveHttpsClient>(),
                                    {timeout, server_->certificate(ca)});
    }
    // The next request the server read, in order.
    static nlohmann::json nextRequest() { return server_->nextRequest(); }

    static testsupport::ReportServer* server_;
    std::string base_;
};
testsupport::ReportServer* HttpsReportTransportLive::server_ = nullptr;

TEST_F(HttpsReportTransportLive, DeliversTheEncodersBytes) {
    auto transport = trusting("server");
    const ReportEnvelope e = sampleEnvelope();
    for (const std::string& base : {base_, base_ + "/"}) {
        SCOPED_TRACE(base);
        EXPECT_EQ(transport.send(e, base), SendOutcome::sent);
        const auto request = nextRequest();
        ASSERT_FALSE(request.is_null());
        EXPECT_EQ(request["method"], "POST");
        EXPECT_EQ(request["path"], "/report");
        // An array with a single element also shows that the header was sent exactly once.
        EXPECT_EQ(request["contentType"], nlohmann::json::array({"application/json"}));
        EXPECT_EQ(request["body"], hex(ReportCoding::encode(e)));
    }
}

TEST_F(HttpsReportTransportLive, MapsTheServiceAnswers) {
    auto transport = trusting("server");
    for (int status : {204, 299, 300, 302, 400, 401, 403, 404, 408, 413, 422, 429, 500, 503}) {
        SCOPED_TRACE(status);
        // The server answers with the status named in the path. The expected value comes from
        // outcome, which has its own table above; what is tested here is that the real client
        // delivers the status unchanged.
        EXPECT_EQ(transport.send(sampleEnvelope(), base_ + "/s/" + std::to_string(status)),
                  HttpsReportTransport::outcome(status));
        const auto request = nextRequest();
        ASSERT_FALSE(request.is_null());
        EXPECT_EQ(request["path"], "/s/" + std::to_string(status) + "/report");
    }
}

TEST_F(HttpsReportTransportLive, NeitherFollowsARedirectNorTrustsAStranger) {
    auto transport = trusting("server");
    EXPECT_EQ(transport.send(sampleEnvelope(), base_ + "/s/302"), SendOutcome::transportFailure);
    EXPECT_EQ(nextRequest()["path"], "/s/302/report");
    // A certificate no given authority vouches for, and one the system's authorities do not know.
    EXPECT_EQ(trusting("other").send(sampleEnvelope(), base_ + "/untrusted"), SendOutcome::transportFailure);
    // Without a CA file the client relies on the system's authorities.
    HttpsReportTransport systemTrust(std::make_shared<platform::LiveHttpsClient>(), {20s, std::nullopt});
    EXPECT_EQ(systemTrust.send(sampleEnvelope(), base_ + "/untrusted"), SendOutcome::transportFailure);
    // The next request the server read is this one: the redirect was not followed and the refused
    // handshakes carried nothing.
    EXPECT_EQ(transport.send(sampleEnvelope(), base_ + "/marker"), SendOutcome::sent);
    EXPECT_EQ(nextRequest()["path"], "/marker/report");
}

TEST_F(HttpsReportTransportLive, TakesNoProxyFromTheEnvironment) {
    // If the client used this as its proxy, the send would wait for an answer that never comes and
    // fail after the five seconds below.
    SilentListener proxy;
    const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
    testsupport::ScopedEnv a("https_proxy", address), b("HTTPS_PROXY", address), c("all_proxy", address),
        d("ALL_PROXY", address);
    EXPECT_EQ(trusting("server", 5s).send(sampleEnvelope(), base_), SendOutcome::sent);
    EXPECT_EQ(nextRequest()["path"], "/report");
    EXPECT_FALSE(proxy.wasConnected());
}

TEST_F(HttpsReportTransportLive, SeveralSendsAtOnce) {
    // One transport is shared by all the threads, so send has to cope with calls that overlap.
    auto transport = trusting("server");
    std::atomic<int> sent{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i)
                if (transport.send(sampleEnvelope(), base_) == SendOutcome::sent)
                    ++sent;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(sent.load(), 12);
    // The order in which the requests arrive is open, but their paths are the same, so reading
    // twelve in a row is enough. It also leaves none behind for the next test.
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(nextRequest()["path"], "/report");
}

TEST(HttpsReportTransportSilentServer, TimesOutAndNeverConnectsInTheClear) {
    SilentListener silent;
    const std::string port = std::to_string(silent.port());
    HttpsReportTransport transport(std::make_shared<platform::LiveHttpsClient>(), {300ms, std::nullopt});
    EXPECT_EQ(transport.send(sampleEnvelope(), "http://127.0.0.1:" + port), SendOutcome::transportFailure);
    // The port really is listening, so an attempt in the clear would have been noticed. This has
    // to come before the https send, which leaves a connection in the backlog.
    EXPECT_FALSE(silent.wasConnected());

    const auto started = std::chrono::steady_clock::now();
    // The system completes the TCP connection from the backlog, but nothing answers the TLS
    // handshake, so the send ends with the 300 ms time-out.
    EXPECT_EQ(transport.send(sampleEnvelope(), "https://127.0.0.1:" + port), SendOutcome::transportFailure);
    EXPECT_TRUE(silent.wasConnected());
    // Bounded well below the default 30 seconds: the shortened time-out ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

}  // namespace
}  // namespace ferrovel
