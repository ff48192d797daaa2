#pragma once
// The documents between the application and the pre-login daemon (one request in, one response
// out) and the small records the daemon and the agent leave in the support folder. Every one
// follows the conventions of PreLoginWire.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "FerrovelCore/Bytes.h"
#include "FerrovelPreLogin/Enrollment/PreLoginEnrollment.h"
#include "FerrovelPreLogin/Store/PreLoginStore.h"
#include "FerrovelPreLogin/Wire/PreLoginWire.h"

namespace ferrovel {

// How the login-window agent posts key events.
enum class PreLoginKeyMethod { sessionTap, hidTap, hidTapPrivateSource, postKeyboardEvent };
inline constexpr std::array allPreLoginKeyMethods{PreLoginKeyMethod::sessionTap, PreLoginKeyMethod::hidTap,
                                                  PreLoginKeyMethod::hidTapPrivateSource,
                                                  PreLoginKeyMethod::postKeyboardEvent};
std::string_view rawValue(PreLoginKeyMethod method);
// Matched exactly, letter case included.
std::optional<PreLoginKeyMethod> preLoginKeyMethodFromRaw(std::string_view raw);

// How the login-window agent posts pointer events.
enum class PreLoginMouseMethod { cgEventPost, postMouseEvent };
inline constexpr std::array allPreLoginMouseMethods{PreLoginMouseMethod::cgEventPost,
                                                    PreLoginMouseMethod::postMouseEvent};
std::string_view rawValue(PreLoginMouseMethod method);
std::optional<PreLoginMouseMethod> preLoginMouseMethodFromRaw(std::string_view raw);

// The developer switches of the login-window agent.
struct PreLoginDiagnostics {
    bool selfTestArmed = false;
    PreLoginKeyMethod keyMethod = PreLoginKeyMethod::postKeyboardEvent;
    PreLoginMouseMethod mouseMethod = PreLoginMouseMethod::postMouseEvent;
    bool operator==(const PreLoginDiagnostics&) const = default;

    nlohmann::json toJSON() const;
    static PreLoginDiagnostics fromJSON(const PreLoginWire::Node& node);
    // The trusted "diagnostics.json", or the default value when it is missing, untrusted or
    // undecodable. Never fails.
    static PreLoginDiagnostics load(const PreLoginStore& store);
};

// The daemon's status record.
struct PreLoginStatus {
    int32_t daemonPID = 0;
    std::optional<bool> fileVaultOn;  // absent when the daemon could not tell
    bool agentInstalled = false;
    std::optional<std::string> agentProgramPath;
    std::optional<std::string> agentSourcePath;
    // What the installed helper copy holds (PreLoginBinaryIdentity::contentDigestOf), as recorded
    // when it was installed.
    std::optional<std::string> agentSourceDigest;
    PreLoginDiagnostics diagnostics;
    std::optional<double> lastAgentStart;  // seconds since 1970
    std::vector<std::string> enrolledPeers;
    std::optional<double> enrolledAt;  // seconds since 1970
    // Set by the daemon's request handler; absent in a status from an older daemon.
    std::optional<bool> daemonRunsCurrentBuild;
    std::optional<Bytes> loginKeyFingerprint;
    bool operator==(const PreLoginStatus&) const = default;

    nlohmann::json toJSON() const;
    static PreLoginStatus fromJSON(const PreLoginWire::Node& node);
};

// The agent's start record, "agent-state.json".
struct PreLoginAgentState {
    double lastStart = 0;  // seconds since 1970
    bool operator==(const PreLoginAgentState&) const = default;

    nlohmann::json toJSON() const;
    static PreLoginAgentState fromJSON(const PreLoginWire::Node& node);
};

// The install record, "install.json": the program the installed helper copy was taken from, as a
// path below the root the record was written under, and the digest of the bytes that were installed
// (absent in a record of an older build).
struct PreLoginInstallRecord {
    std::string sourcePath;
    std::optional<std::string> sourceDigest;
    bool operator==(const PreLoginInstallRecord&) const = default;

    nlohmann::json toJSON() const;
    static PreLoginInstallRecord fromJSON(const PreLoginWire::Node& node);
};

// What the application asks of the daemon.
struct PreLoginRequest {
    struct Status {
        bool operator==(const Status&) const = default;
    };
    struct InstallAgent {
        bool operator==(const InstallAgent&) const = default;
    };
    struct Uninstall {
        bool operator==(const Uninstall&) const = default;
    };
    struct SetDiagnostics {
        PreLoginDiagnostics diagnostics;
        bool operator==(const SetDiagnostics&) const = default;
    };
    struct Enroll {
        PreLoginEnrollment enrollment;
        bool operator==(const Enroll&) const = default;
    };
    struct ArmAuthRestart {
        std::string username;
        std::string password;
        bool operator==(const ArmAuthRestart&) const = default;
    };
    using Value = std::variant<Status, InstallAgent, Uninstall, SetDiagnostics, Enroll, ArmAuthRestart>;

    Value value;
    bool operator==(const PreLoginRequest&) const = default;

    // The request's case name, its JSON key.
    std::string_view kind() const;
    // The short form for log lines: never the password, the peers or the diagnostics.
    std::string logName() const;

    nlohmann::json toJSON() const;
    static PreLoginRequest fromJSON(const PreLoginWire::Node& node);
};

// What the daemon answers.
struct PreLoginResponse {
    struct Status {
        PreLoginStatus status;
        bool operator==(const Status&) const = default;
    };
    struct Ok {
        bool operator==(const Ok&) const = default;
    };
    // One sentence for the user, shown unchanged.
    struct Failure {
        std::string message;
        bool operator==(const Failure&) const = default;
    };
    using Value = std::variant<Status, Ok, Failure>;

    Value value;
    bool operator==(const PreLoginResponse&) const = default;

    // The answer of a daemon that was updated and is about to restart.
    static PreLoginResponse daemonRestarting();
    bool isDaemonRestarting() const;

    std::string_view kind() const;
    nlohmann::json toJSON() const;
    static PreLoginResponse fromJSON(const PreLoginWire::Node& node);
};

}  // namespace ferrovel
