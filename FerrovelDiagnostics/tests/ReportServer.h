// The report service on loopback for tests (report_server.py): HTTPS with a P-256 certificate for
// 127.0.0.1, and a second certificate that vouches for nothing the server shows. Each request the
// server reads comes back to the test in order.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/Foundation/Process.h"
#include "testsupport/LineProcess.h"
#include "testsupport/TemporaryFolder.h"

extern char** environ;

namespace ferrovel::testsupport {

class ReportServer {
public:
    // script: report_server.py. None, with the reason added as a test failure, when the certificates or
    // the server could not be made.
    static std::unique_ptr<ReportServer> start(const std::filesystem::path& script) {
        using namespace std::chrono_literals;
        std::unique_ptr<ReportServer> server(new ReportServer());
        const auto dir = server->folder_.path();
        for (const std::string name : {"server", "other"}) {
            const auto result = platform::runProcess(
                {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", (dir / (name + "-key.pem")).string(), "-out",
                 (dir / (name + ".pem")).string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                 "subjectAltName=IP:127.0.0.1"});
            if (!result.succeeded()) {
                ADD_FAILURE() << result.standardError;
                return nullptr;
            }
        }
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e)
            environment.emplace_back(*e);
        server->process_ = LineProcess::start(
            "/usr/bin/python3",
            {"python3", script.string(), (dir / "server.pem").string(), (dir / "server-key.pem").string()},
            environment);
        if (!server->process_) {
            ADD_FAILURE() << "the report server could not be started";
            return nullptr;
        }
        const auto ready = server->process_->waitForLine(
            [](const std::string& l) { return l.starts_with("port "); }, 0, 20s);
        if (!ready) {
            ADD_FAILURE() << "the report server did not start";
            return nullptr;
        }
        server->base_ = "https://127.0.0.1:" + server->process_->lines()[*ready].substr(5);
        server->seen_ = *ready + 1;
        return server;
    }

    // "https://127.0.0.1:<port>"; a path "/s/<code>" under it is answered with that status.
    const std::string& base() const { return base_; }
    // The certificate file of "server" or "other", to trust.
    std::filesystem::path certificate(const std::string& name) const {
        return folder_.path() / (name + ".pem");
    }

    // The next request the server read, in order: "method", "path", "contentType" and "body" (in
    // hex); null when none comes within the bound.
    nlohmann::json nextRequest(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        const auto found =
            process_->waitForLine([](const std::string& l) { return l.starts_with("{"); }, seen_, bound);
        if (!found)
            return nullptr;
        seen_ = *found + 1;
        return nlohmann::json::parse(process_->lines()[*found]);
    }

    // The bytes of a request's hex body.
    static std::string body(const nlohmann::json& request) {
        const std::string hex = request.value("body", "");
        std::string bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return bytes;
    }

private:
    ReportServer() : folder_("ferrovel-report-server") {}

    TemporaryFolder folder_;
    std::unique_ptr<LineProcess> process_;
    std::string base_;
    size_t seen_ = 0;
};

}  // namespace ferrovel::testsupport
