#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "FerrovelPreLogin/Wire/PreLoginMessages.h"
#include "FerrovelPreLogin/Wire/PreLoginWire.h"
#include "PreLoginTestSupport.h"

namespace ferrovel {
namespace {

using namespace preloginTest;
using Kind = PreLoginWire::DecodeError::Kind;

// A golden document kept beside these tests.
Bytes golden(const std::string& name) {
    const auto path =
        std::filesystem::path(FERROVEL_SOURCE_DIR) / "FerrovelPreLogin" / "tests" / "golden" / name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

template <typename T>
void expectDecodeError(const Bytes& bytes, Kind kind, const std::string& codingPath,
                       const std::string& description = {}) {
    try {
        (void)PreLoginWire::decode<T>(bytes);
        ADD_FAILURE() << "decoded " << text(bytes);
    } catch (const PreLoginWire::DecodeError& e) {
        EXPECT_EQ(e.kind(), kind) << e.what();
        EXPECT_EQ(e.codingPath(), codingPath) << e.what();
        if (!description.empty()) {
            EXPECT_EQ(e.description(), description);
        }
    }
}

PreLoginEnrollment sampleEnrollment() {
    Bytes fingerprint;
    for (uint8_t i = 0; i < 31; ++i)
        fingerprint.push_back(i);
    fingerprint.push_back(255);
    return {"A1B2C3D4-0000-4000-8000-000000000001",
            "Studio",
            "dev.torvek.ferrovel.identity",
            {{"peer-1", "Ada's Laptop", fingerprint}, {"peer-2", "Short", {7, 8, 9}}},
            false,
            1700000000.25};
}

TEST(PreLoginWireDecoder, RefusesWhatTheDaemonOrTheAppMustNotAccept) {
    using Request = PreLoginRequest;
    using Response = PreLoginResponse;
    const std::string oneKey(PreLoginWire::oneKeyDescription);
    struct Case {
        const char* file;
        bool request;
        Kind kind;
        std::string codingPath;
        std::string description;
    };
    const Case cases[] = {
        {"request-empty.json", true, Kind::typeMismatch, "", oneKey},
        {"request-two-cases.json", true, Kind::typeMismatch, "", oneKey},
        {"request-unknown-only.json", true, Kind::typeMismatch, "", oneKey},
        {"request-status-number.json", true, Kind::typeMismatch, "status", ""},
        {"request-status-string.json", true, Kind::typeMismatch, "status", ""},
        {"request-status-null.json", true, Kind::valueNotFound, "status", ""},
        {"request-arm-without-password.json", true, Kind::keyNotFound, "armAuthRestart",
         "No value associated with key \"password\"."},
        {"response-status-without-enrolled-peers.json", false, Kind::keyNotFound, "status._0", ""},
        {"response-status-fingerprint-256.json", false, Kind::dataCorrupted,
         "status._0.loginKeyFingerprint[2]", ""},
        {"response-status-pid-overflow.json", false, Kind::dataCorrupted, "status._0.daemonPID", ""},
        {"response-status-key-method-case.json", false, Kind::dataCorrupted,
         "status._0.diagnostics.keyMethod", ""},
        {"response-failure-without-message.json", false, Kind::keyNotFound, "failure", ""},
        {"response-array.json", false, Kind::typeMismatch, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        if (c.request)
            expectDecodeError<Request>(golden(c.file), c.kind, c.codingPath, c.description);
        else
            expectDecodeError<Response>(golden(c.file), c.kind, c.codingPath, c.description);
    }
    expectDecodeError<Request>(bytesOf("{\"status\":{}"), Kind::dataCorrupted, "");
    expectDecodeError<Request>(bytesOf(""), Kind::dataCorrupted, "");
}

TEST(PreLoginWireDecoder, ReadsWhatTheConventionsAllow) {
    EXPECT_EQ(PreLoginWire::decode<PreLoginRequest>(golden("request-status.json")),
              PreLoginRequest{PreLoginRequest::Status{}});
    // Unknown keys at the top and inside the case's object are ignored, whatever they hold.
    EXPECT_EQ(PreLoginWire::decode<PreLoginRequest>(golden("request-status-unknown-keys.json")),
              PreLoginRequest{PreLoginRequest::Status{}});
    EXPECT_EQ(PreLoginWire::decode<PreLoginRequest>(golden("request-case-and-unknown.json")),
              PreLoginRequest{PreLoginRequest::Status{}});
    EXPECT_EQ(PreLoginWire::decode<PreLoginRequest>(golden("request-arm.json")),
              (PreLoginRequest{PreLoginRequest::ArmAuthRestart{"ada", "correct horse"}}));

    // An older daemon's status: no daemonRunsCurrentBuild, and a null optional reads as absent.
    const auto older = PreLoginWire::decode<PreLoginResponse>(golden("response-status-older-daemon.json"));
    const auto& status = std::get<PreLoginResponse::Status>(older.value).status;
    EXPECT_EQ(status.daemonPID, 7);
    EXPECT_EQ(status.daemonRunsCurrentBuild, std::nullopt);
    EXPECT_EQ(status.fileVaultOn, std::nullopt);
    EXPECT_EQ(status.diagnostics, PreLoginDiagnostics{});

    // An integral date is that many seconds; an empty fingerprint is an empty fingerprint.
    const auto integral =
        PreLoginWire::decode<PreLoginResponse>(golden("response-status-integral-date.json"));
    const auto& dated = std::get<PreLoginResponse::Status>(integral.value).status;
    EXPECT_EQ(dated.enrolledAt, 1700000000.0);
    EXPECT_EQ(dated.loginKeyFingerprint, Bytes{});
}

TEST(PreLoginWireCodec, DocumentsRoundTripAndMatchTheGoldenText) {
    PreLoginStatus status;
    status.daemonPID = 4242;
    status.fileVaultOn = false;
    status.agentInstalled = true;
    status.agentProgramPath = "/usr/local/libexec/ferrovel/Ferrovel Pre-Login";
    status.agentSourcePath = "/opt/ferrovel/ferrovel-prelogin";
    status.lastAgentStart = 1700000100.125;
    status.enrolledPeers = {"Ada's Laptop", "Short"};
    status.enrolledAt = 1700000000.5;
    status.daemonRunsCurrentBuild = true;
    status.loginKeyFingerprint = Bytes{1, 2, 3, 255};
    struct Case {
        std::function<Bytes()> encode;
        std::function<bool(const Bytes&)> decodesBack;
    };
    auto request = [](PreLoginRequest value) {
        return Case{[=] { return PreLoginWire::encode(value); },
                    [=](const Bytes& b) { return PreLoginWire::decode<PreLoginRequest>(b) == value; }};
    };
    auto response = [](PreLoginResponse value) {
        return Case{[=] { return PreLoginWire::encode(value); },
                    [=](const Bytes& b) { return PreLoginWire::decode<PreLoginResponse>(b) == value; }};
    };
    std::vector<std::pair<const char*, Case>> cases = {
        {"request-status.json", request({PreLoginRequest::Status{}})},
        {"request-arm.json", request({PreLoginRequest::ArmAuthRestart{"ada", "correct horse"}})},
        {"request-enroll.json", request({PreLoginRequest::Enroll{sampleEnrollment()}})},
        {"request-set-diagnostics.json",
         request({PreLoginRequest::SetDiagnostics{
             {true, PreLoginKeyMethod::hidTapPrivateSource, PreLoginMouseMethod::cgEventPost}}})},
        {"response-status-full.json", response({PreLoginResponse::Status{status}})},
        {"response-ok.json", response({PreLoginResponse::Ok{}})},
        {"response-daemon-restarting.json", response(PreLoginResponse::daemonRestarting())},
    };
    for (const auto& [file, c] : cases) {
        SCOPED_TRACE(file);
        const Bytes encoded = c.encode();
        EXPECT_EQ(text(encoded), text(golden(file)));
        EXPECT_TRUE(c.decodesBack(encoded));
        EXPECT_TRUE(c.decodesBack(golden(file)));
    }

    EXPECT_TRUE(PreLoginWire::decode<PreLoginResponse>(golden("response-daemon-restarting.json"))
                    .isDaemonRestarting());
    EXPECT_FALSE((PreLoginResponse{PreLoginResponse::Failure{"The background daemon was updated."}}
                      .isDaemonRestarting()));
    EXPECT_FALSE(PreLoginResponse{PreLoginResponse::Ok{}}.isDaemonRestarting());

    // The small records of the support folder.
    EXPECT_EQ(text(PreLoginWire::encode(PreLoginAgentState{1700000000.5})), "{\"lastStart\":1700000000.5}");
    EXPECT_EQ(PreLoginWire::decode<PreLoginAgentState>(bytesOf("{\"lastStart\":12}")),
              PreLoginAgentState{12.0});
    EXPECT_EQ(PreLoginWire::decode<PreLoginInstallRecord>(bytesOf("{\"sourcePath\":\"/a b\",\"x\":1}")),
              (PreLoginInstallRecord{.sourcePath = "/a b", .sourceDigest = std::nullopt}));
    expectDecodeError<PreLoginAgentState>(bytesOf("{\"lastStart\":\"2023-11-14\"}"), Kind::typeMismatch,
                                          "lastStart");
}

TEST(PreLoginWireCodec, LogNamesAndErrorsNeverCarryThePassword) {
    const std::string password = "hunter2-secret";
    EXPECT_EQ((PreLoginRequest{PreLoginRequest::ArmAuthRestart{"ada", password}}.logName()),
              "armAuthRestart user=ada");
    PreLoginEnrollment empty = sampleEnrollment();
    empty.peers.clear();
    EXPECT_EQ(PreLoginRequest{PreLoginRequest::Enroll{empty}}.logName(), "enroll peers=0");
    EXPECT_EQ(PreLoginRequest{PreLoginRequest::Enroll{sampleEnrollment()}}.logName(), "enroll peers=2");
    EXPECT_EQ(PreLoginRequest{PreLoginRequest::SetDiagnostics{}}.logName(), "setDiagnostics");
    EXPECT_EQ(PreLoginRequest{PreLoginRequest::Uninstall{}}.logName(), "uninstall");

    const std::string documents[] = {
        R"({"armAuthRestart":{"username":7,"password":"hunter2-secret"}})",
        R"({"armAuthRestart":{"password":"hunter2-secret"}})",
        R"({"armAuthRestart":{"username":"ada","password":"hunter2-secret"},"status":{}})",
        R"({"armAuthRestart":{"username":"ada","password":"hunter2-secret")",
        R"({"armAuthRestart":{"username":"ada","password":"hunter2-secret"}}trailing)",
        R"({"armAuthRestart":{"username":"ada","password":"hunter2-secret
"}})",
        "{\"armAuthRestart\":{\"username\":\"ada\",\"password\":\"hunter2-secret\xff\"}}",
        R"({"armAuthRestart":"hunter2-secret"})",
        R"({"armAuthRestart":{"username":"ada","password":["hunter2-secret"]}})",
    };
    for (const auto& document : documents) {
        SCOPED_TRACE(document);
        try {
            (void)PreLoginWire::decode<PreLoginRequest>(bytesOf(document));
            ADD_FAILURE() << "decoded";
        } catch (const PreLoginWire::DecodeError& e) {
            EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
        }
    }
}

TEST(PreLoginWireCodec, EnumerationsMatchTheirRawStringsExactly) {
    ASSERT_EQ(allPreLoginKeyMethods.size(), 4u);
    for (auto method : allPreLoginKeyMethods)
        EXPECT_EQ(preLoginKeyMethodFromRaw(rawValue(method)), method);
    for (auto method : allPreLoginMouseMethods)
        EXPECT_EQ(preLoginMouseMethodFromRaw(rawValue(method)), method);
    EXPECT_EQ(rawValue(PreLoginKeyMethod::hidTapPrivateSource), "hidTapPrivateSource");
    EXPECT_EQ(preLoginKeyMethodFromRaw("sessiontap"), std::nullopt);
    EXPECT_EQ(preLoginMouseMethodFromRaw("CGEventPost"), std::nullopt);
}

TEST(PreLoginWireCodec, DiagnosticsComeFromATrustedFileOrAreTheDefault) {
    const std::string armed = R"({"keyMethod":"hidTap","mouseMethod":"cgEventPost","selfTestArmed":true})";
    const PreLoginDiagnostics armedValue{true, PreLoginKeyMethod::hidTap, PreLoginMouseMethod::cgEventPost};
    struct Case {
        const char* what;
        std::optional<std::string> content;
        mode_t mode;
        PreLoginDiagnostics expected;
    };
    const Case cases[] = {
        {"no file", std::nullopt, 0600, {}},
        {"a private file", armed, 0600, armedValue},
        {"group-readable", armed, 0640, {}},
        {"not JSON", "selfTestArmed=true", 0600, {}},
        {"a key missing", R"({"keyMethod":"hidTap","selfTestArmed":true})", 0600, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchRoot root;
        if (c.content)
            plant(root.paths.diagnosticsFile(), *c.content, c.mode);
        EXPECT_EQ(PreLoginDiagnostics::load(root.store), c.expected);
    }
    const PreLoginDiagnostics defaults;
    EXPECT_FALSE(defaults.selfTestArmed);
    EXPECT_EQ(defaults.keyMethod, PreLoginKeyMethod::postKeyboardEvent);
    EXPECT_EQ(defaults.mouseMethod, PreLoginMouseMethod::postMouseEvent);
}

}  // namespace
}  // namespace ferrovel
