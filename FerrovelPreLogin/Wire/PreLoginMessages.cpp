/*
 * Converts the pre-login requests, responses and stored records to JSON and back. Requests and
 * responses are variants written as an object with one key, the case name, whose value holds that
 * case's fields; the name tables tie each variant index to its key. Each fromJSON mirrors its
 * toJSON, so a field or case has to change in both. Optional fields are left out when unset and
 * read back as unset. Malformed input is reported through Node while decoding, and only
 * PreLoginDiagnostics::load turns such an error into default values.
 */
#include "FerrovelPreLogin/Wire/PreLoginMessages.h"

namespace ferrovel {

namespace {

using PreLoginWire::DecodeError;
using PreLoginWire::Node;

// The order must match the enumerators' numeric values, counted from 0: rawValue uses the value as
// an index, and fromNames casts the index back. Swapping two names would silently change what
// stored and received values mean.
constexpr std::string_view keyMethodNames[] = {"sessionTap", "hidTap", "hidTapPrivateSource",
                                               "postKeyboardEvent"};
constexpr std::string_view mouseMethodNames[] = {"cgEventPost", "postMouseEvent"};

// The match is exact, including case: "hidTap" gives the value 1 from the key table, "hidtap"
// gives none.
template <typename Enum, size_t N>
std::optional<Enum> fromNames(const std::string_view (&names)[N], std::string_view raw) {
    for (size_t i = 0; i < N; ++i) {
        if (names[i] == raw)
            return static_cast<Enum>(i);
    }
    return std::nullopt;
}

// Relies on fail not returning, since the value is dereferenced right after it. The type text
// serves only the error message.
template <typename Enum>
Enum stringEnum(const Node& node, std::optional<Enum> (*fromRaw)(std::string_view), const char* type) {
    const auto value = fromRaw(node.string());
    if (!value)
        node.fail(DecodeError::Kind::dataCorrupted, std::string("Not a ") + type + " name.");
    return *value;
}

// {"<case>": {...}} of a case-keyed enumeration.
nlohmann::json caseObject(std::string_view name, nlohmann::json values = nlohmann::json::object()) {
    // A case without fields still gets an empty object, as in {"status":{}}, because the decoders
    // insist on an object under the case key.
    nlohmann::json out = nlohmann::json::object();
    out[std::string(name)] = std::move(values);
    return out;
}

// Must follow the order of the alternatives in the request variant, because kind() looks the name
// up by the variant's index. A new alternative needs its name at the same position.
constexpr std::string_view requestCases[] = {"status",         "installAgent", "uninstall",
                                             "setDiagnostics", "enroll",       "armAuthRestart"};
// Bound to the order of the response variant's alternatives in the same way.
constexpr std::string_view responseCases[] = {"status", "ok", "failure"};

// More than a message to show: isDaemonRestarting recognises the state by this exact text, so two
// sides with different wording would not understand each other.
constexpr std::string_view daemonRestartingText = "The background daemon was updated and is restarting.";

}  // namespace

std::string_view rawValue(PreLoginKeyMethod method) {
    return keyMethodNames[static_cast<size_t>(method)];
}
std::optional<PreLoginKeyMethod> preLoginKeyMethodFromRaw(std::string_view raw) {
    return fromNames<PreLoginKeyMethod>(keyMethodNames, raw);
}
std::string_view rawValue(PreLoginMouseMethod method) {
    return mouseMethodNames[static_cast<size_t>(method)];
}
std::optional<PreLoginMouseMethod> preLoginMouseMethodFromRaw(std::string_view raw) {
    return fromNames<PreLoginMouseMethod>(mouseMethodNames, raw);
}

// MARK: Diagnostics

nlohmann::json PreLoginDiagnostics::toJSON() const {
    return {{"selfTestArmed", selfTestArmed},
            {"keyMethod", std::string(rawValue(keyMethod))},
            {"mouseMethod", std::string(rawValue(mouseMethod))}};
}

PreLoginDiagnostics PreLoginDiagnostics::fromJSON(const Node& node) {
    PreLoginDiagnostics out;
    // All three fields are required, so a record that lacks one is not filled up with defaults.
    out.selfTestArmed = node.required("selfTestArmed").boolean();
    out.keyMethod = stringEnum(node.required("keyMethod"), &preLoginKeyMethodFromRaw, "key method");
    out.mouseMethod = stringEnum(node.required("mouseMethod"), &preLoginMouseMethodFromRaw, "mouse method");
    return out;
}

PreLoginDiagnostics PreLoginDiagnostics::load(const PreLoginStore& store) {
    // Nothing readable means default diagnostics, so callers need not handle a missing file.
    const auto bytes = store.readTrusted(store.paths().diagnosticsFile());
    if (!bytes)
        return {};
    try {
        return PreLoginWire::decode<PreLoginDiagnostics>(*bytes);
    } catch (const std::exception&) {
        // One bad field discards the whole record: the half-filled object is lost with the
        // exception, and the caller gets plain defaults, not a mixture.
        return {};
    }
}

// MARK: Status

nlohmann::json PreLoginStatus::toJSON() const {
    // These four fields are always written, even an empty peer list, because fromJSON asks for
    // them as required.
    nlohmann::json out = {{"daemonPID", daemonPID},
                          {"agentInstalled", agentInstalled},
                          {"diagnostics", diagnostics.toJSON()},
                          {"enrolledPeers", enrolledPeers}};
    // The key is absent when the state is unknown, which keeps "unknown" apart from an explicit
    // false for the receiver.
    if (fileVaultOn)
        out["fileVaultOn"] = *fileVaultOn;
    if (agentProgramPath)
        out["agentProgramPath"] = *agentProgramPath;
    if (agentSourcePath)
        out["agentSourcePath"] = *agentSourcePath;
    if (agentSourceDigest)
        out["agentSourceDigest"] = *agentSourceDigest;
    // Dates and the fingerprint bytes go through the PreLoginWire helpers, and must be read back
    // with the matching date() and bytes() of the node.
    if (lastAgentStart)
        out["lastAgentStart"] = PreLoginWire::date(*lastAgentStart);
    if (enrolledAt)
        out["enrolledAt"] = PreLoginWire::date(*enrolledAt);
    if (daemonRunsCurrentBuild)
        out["daemonRunsCurrentBuild"] = *daemonRunsCurrentBuild;
    if (loginKeyFingerprint)
        out["loginKeyFingerprint"] = PreLoginWire::bytes(*loginKeyFingerprint);
    return out;
}

PreLoginStatus PreLoginStatus::fromJSON(const Node& node) {
    PreLoginStatus out;
    out.daemonPID = node.required("daemonPID").int32();
    // A missing key leaves the field unset, so an absent optional is no error.
    if (auto value = node.optional("fileVaultOn"))
        out.fileVaultOn = value->boolean();
    out.agentInstalled = node.required("agentInstalled").boolean();
    if (auto value = node.optional("agentProgramPath"))
        out.agentProgramPath = value->string();
    if (auto value = node.optional("agentSourcePath"))
        out.agentSourcePath = value->string();
    if (auto value = node.optional("agentSourceDigest"))
        out.agentSourceDigest = value->string();
    out.diagnostics = PreLoginDiagnostics::fromJSON(node.required("diagnostics"));
    if (auto value = node.optional("lastAgentStart"))
        out.lastAgentStart = value->date();
    for (const auto& element : node.required("enrolledPeers").elements())
        out.enrolledPeers.push_back(element.string());
    if (auto value = node.optional("enrolledAt"))
        out.enrolledAt = value->date();
    if (auto value = node.optional("daemonRunsCurrentBuild"))
        out.daemonRunsCurrentBuild = value->boolean();
    if (auto value = node.optional("loginKeyFingerprint"))
        out.loginKeyFingerprint = value->bytes();
    return out;
}

// MARK: Agent state and install record

nlohmann::json PreLoginAgentState::toJSON() const {
    return {{"lastStart", PreLoginWire::date(lastStart)}};
}

PreLoginAgentState PreLoginAgentState::fromJSON(const Node& node) {
    return {node.required("lastStart").date()};
}

nlohmann::json PreLoginInstallRecord::toJSON() const {
    nlohmann::json out = {{"sourcePath", sourcePath}};
    // A record without a digest is valid, and reads back with sourceDigest unset.
    if (sourceDigest)
        out["sourceDigest"] = *sourceDigest;
    return out;
}

PreLoginInstallRecord PreLoginInstallRecord::fromJSON(const Node& node) {
    PreLoginInstallRecord out{node.required("sourcePath").string(), std::nullopt};
    if (auto value = node.optional("sourceDigest"))
        out.sourceDigest = value->string();
    return out;
}

// MARK: Request

std::string_view PreLoginRequest::kind() const {
    // The index is that of the alternative now held, so the name cannot disagree with the content
    // as long as the table keeps its order.
    return requestCases[value.index()];
}

std::string PreLoginRequest::logName() const {
    // Describes a request by its kind and little else: three peers give "enroll peers=3", and an
    // armAuthRestart shows the user name but not the password. A new case that carries data falls
    // through to its bare name.
    if (const auto* enroll = std::get_if<Enroll>(&value))
        return "enroll peers=" + std::to_string(enroll->enrollment.peers.size());
    if (const auto* arm = std::get_if<ArmAuthRestart>(&value))
        return "armAuthRestart user=" + arm->username;
    return std::string(kind());
}

nlohmann::json PreLoginRequest::toJSON() const {
    // The branches are chosen at compile time, which is needed because each alternative has
    // different members. A single payload goes under "_0", as in {"enroll":{"_0":{...}}}, while
    // armAuthRestart names its two fields. That last output contains the password, which logName
    // leaves out.
    return std::visit(
        [&](const auto& request) -> nlohmann::json {
            using T = std::decay_t<decltype(request)>;
            if constexpr (std::is_same_v<T, SetDiagnostics>)
                return caseObject(kind(), {{"_0", request.diagnostics.toJSON()}});
            else if constexpr (std::is_same_v<T, Enroll>)
                return caseObject(kind(), {{"_0", request.enrollment.toJSON()}});
            else if constexpr (std::is_same_v<T, ArmAuthRestart>)
                return caseObject(kind(), {{"username", request.username}, {"password", request.password}});
            else
                return caseObject(kind());
        },
        value);
}

PreLoginRequest PreLoginRequest::fromJSON(const Node& node) {
    const std::string name = node.caseKey({std::begin(requestCases), std::end(requestCases)});
    const Node values = node.required(name);
    // Called only for its type check. The cases without fields read nothing from values, so a
    // non-object there would otherwise pass unnoticed.
    values.object();
    if (name == "status")
        return {Status{}};
    if (name == "installAgent")
        return {InstallAgent{}};
    if (name == "uninstall")
        return {Uninstall{}};
    if (name == "setDiagnostics")
        return {SetDiagnostics{PreLoginDiagnostics::fromJSON(values.required("_0"))}};
    if (name == "enroll")
        return {Enroll{PreLoginEnrollment::fromJSON(values.required("_0"))}};
    // No test is left because caseKey is given just the names in requestCases, and armAuthRestart
    // is the only one remaining. A name added to that table needs its own test above, or it would
    // be decoded as this case.
    ArmAuthRestart arm;
    arm.username = values.required("username").string();
    arm.password = values.required("password").string();
    return {std::move(arm)};
}

// MARK: Response

PreLoginResponse PreLoginResponse::daemonRestarting() {
    return {Failure{std::string(daemonRestartingText)}};
}

bool PreLoginResponse::isDaemonRestarting() const {
    // Compares the whole response, so a failure with any other text is an ordinary failure.
    return *this == daemonRestarting();
}

std::string_view PreLoginResponse::kind() const {
    return responseCases[value.index()];
}

nlohmann::json PreLoginResponse::toJSON() const {
    return std::visit(
        [&](const auto& response) -> nlohmann::json {
            using T = std::decay_t<decltype(response)>;
            // Status carries a full PreLoginStatus and failure a plain string, both under "_0"; ok
            // has no payload and becomes {"ok":{}}.
            if constexpr (std::is_same_v<T, Status>)
                return caseObject(kind(), {{"_0", response.status.toJSON()}});
            else if constexpr (std::is_same_v<T, Failure>)
                return caseObject(kind(), {{"_0", response.message}});
            else
                return caseObject(kind());
        },
        value);
}

PreLoginResponse PreLoginResponse::fromJSON(const Node& node) {
    const std::string name = node.caseKey({std::begin(responseCases), std::end(responseCases)});
    const Node values = node.required(name);
    // Makes ok, which reads no field, still require an object as its value.
    values.object();
    if (name == "status")
        return {Status{PreLoginStatus::fromJSON(values.required("_0"))}};
    if (name == "ok")
        return {Ok{}};
    // Failure is what remains of responseCases here, so a further response case must be tested
    // before this line.
    return {Failure{values.required("_0").string()}};
}

}  // namespace ferrovel
