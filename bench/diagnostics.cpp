// The report pipeline's two costs that grow with the input: redacting a large log, beside one pass of
// grep -E over the same bytes with the redactor's address and e-mail expressions; and one report sent
// to a loopback HTTPS service with a fresh TLS handshake, beside a bare loopback TCP connect.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FerrovelDiagnostics/Redaction/ReportRedactor.h"
#include "FerrovelDiagnostics/Transport/HttpsReportTransport.h"
#include "platform/Foundation/Process.h"
#include "testsupport/LineProcess.h"
#include "testsupport/TemporaryFolder.h"

// Times two pairs of benchmarks, each a piece of pipeline work followed by its baseline. The
// redactor and grep read the same cached log, so their byte rates can be compared directly. The
// report benchmark makes a certificate, starts a local HTTPS service with it and waits for its
// port before the timed loop; an empty base address is the one sign that any of those steps
// failed. The connect baseline plays client and server on one thread.
extern char** environ;

namespace {

using namespace ferrovel;

// The log picks from this list and the redactor is given the same list, so a machine name written
// into the log is one the redactor was told about.
std::vector<std::string> names() {
    std::vector<std::string> out;
    for (int i = 0; i < 20; ++i)
        out.push_back("Studio Mac " + std::to_string(i));
    return out;
}

// Counting from 100000 keeps the numeric part at six digits, so the ids all have the same length:
// C0FFEE100000 to C0FFEE100019.
std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (int i = 0; i < 20; ++i)
        out.push_back("C0FFEE" + std::to_string(100000 + i));
    return out;
}

// About 2 MB of log lines, one in eight naming a machine, an address or a path.
const std::string& syntheticLog() {
    // Built once, on the first call. Both benchmarks make that call before their timed loops, so
    // generating the text is not measured.
    static const std::string log = [] {
        std::string out;
        const auto n = names();
        const auto m = ids();
        // The size is tested between lines, so the log ends on a whole line and may pass 2,000,000
        // bytes by part of one.
        for (int i = 0; out.size() < 2'000'000; ++i) {
            out +=
                "2026-12-19 13:45:07.123456+0000 0x1f2e Default 0x0 1234 0 Ferrovel: [app.ferrovel:session] ";
            // Remainders 0, 1 and 2 carry something to redact; the other five are plain ticks. As
            // 8 and 20 share the factor 4, case 0 reaches only names 0, 4, 8, 12 and 16, and case
            // 1 only ids 1, 5, 9, 13 and 17. The redactor still has to look for all twenty of
            // each.
            switch (i % 8) {
                case 0:
                    out += "peer " + n[i % 20] + " connected from 192.168.1." + std::to_string(i % 250);
                    break;
                case 1:
                    out += "machine " + m[i % 20] + " at Studio-Mac-" + std::to_string(i % 20) + ".local";
                    break;
                case 2:
                    out += "opened /home/anna/Library/Ferrovel/state.json for anna@example.com";
                    break;
                default:
                    out += "tick " + std::to_string(i) + " frames sent, queue depth 3, link healthy";
            }
            out += "\n";
        }
        return out;
    }();
    return log;
}

void BM_RedactLog(benchmark::State& state) {
    const std::string& log = syntheticLog();
    for (auto _ : state) {
        // Made anew in each iteration, so the time includes building the name and id lists and
        // setting up the redactor, not just the pass over the log.
        ReportRedactor redactor("/home/anna", "anna", names(), ids());
        benchmark::DoNotOptimize(redactor.redact(log));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(log.size()));
}
BENCHMARK(BM_RedactLog)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: one grep -E pass over the same bytes (process start included).
void BM_GrepOnePass(benchmark::State& state) {
    testsupport::TemporaryFolder folder("ferrovel-bench-grep");
    const auto path = folder.path() / "log.txt";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before grep opens it.
    std::ofstream(path) << syntheticLog();
    for (auto _ : state) {
        const auto result = platform::runProcess(
            {"grep", "-E", "-c",
             "[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}|[0-9]{1,3}(\\.[0-9]{1,3}){3}", path.string()});
        if (!result.started)
            state.SkipWithError("grep did not start");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(syntheticLog().size()));
}
// Grep works in a child process, so wall time is needed: this process's own CPU time would leave
// out the matching.
BENCHMARK(BM_GrepOnePass)->Unit(benchmark::kMillisecond)->UseRealTime();

// The loopback report service of the transport's tests, with a certificate made for it.
struct ReportServer {
    // Declared before the process so that it is destroyed after it: the certificate and key files
    // belong to this folder.
    testsupport::TemporaryFolder folder{"ferrovel-bench-report"};
    std::unique_ptr<testsupport::LineProcess> process;
    std::string base;

    ReportServer() {
        const auto dir = folder.path();
        // Self-signed, so the same cert.pem can serve as the client's trust anchor. The address is
        // in subjectAltName because the client connects to an IP address, not a host name.
        const auto made = platform::runProcess(
            {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "2",
             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
        if (!made.succeeded())
            return;
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e)
            environment.emplace_back(*e);
        process = testsupport::LineProcess::start(
            "/usr/bin/python3",
            {"python3", FERROVEL_SOURCE_DIR "/FerrovelDiagnostics/tests/report_server.py",
             (dir / "cert.pem").string(), (dir / "key.pem").string()},
            environment);
        if (!process)
            return;
        const auto ready = process->waitForLine([](const std::string& l) { return l.starts_with("port "); },
                                                0, std::chrono::seconds(20));
        if (ready)
            base = "https://127.0.0.1:" + process->lines()[*ready].substr(5);
    }
};

void BM_SendOneReport(benchmark::State& state) {
    ReportServer server;
    if (server.base.empty()) {
        state.SkipWithError("no report server");
        return;
    }
    HttpsReportTransport transport(std::make_shared<platform::LiveHttpsClient>(),
                                   {std::chrono::seconds(20), server.folder.path() / "cert.pem"});
    ReportEnvelope envelope;
    envelope.reportID = "R";
    envelope.installID = "I";
    envelope.log = HarvestedLog::text(std::string(4096, 'l'));
    for (auto _ : state)
        if (transport.send(envelope, server.base) != SendOutcome::sent)
            state.SkipWithError("a send failed");
}
BENCHMARK(BM_SendOneReport)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: a bare loopback TCP connect, accepted and closed on both sides.
void BM_LoopbackConnect(benchmark::State& state) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address names port 0, so bind lets the kernel choose a free one. getsockname then writes
    // the chosen port back into address, which the connects below use.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        state.SkipWithError("no loopback listener");
        ::close(listener);
        return;
    }
    for (auto _ : state) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // One thread can do both ends because the kernel completes the handshake into the listen
        // backlog; connect returns before accept4 is called.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            state.SkipWithError("connect failed");
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(fd);
        if (accepted >= 0)
            ::close(accepted);
    }
    ::close(listener);
}
BENCHMARK(BM_LoopbackConnect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
