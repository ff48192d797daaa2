/*
 * Turns the state and control records into JSON files and back, and supplies the process identity
 * they are checked against. A record goes out through json and writeAtomically and comes back
 * through readOwnFile and decode, so a reader gets a fully typed record or none. A state that
 * cannot be read or decoded is an exception, while a control in the same condition is simply
 * absent, which suits callers that poll for it. The boot identifier and start time let a client
 * tell the recorded process from a later one with the same pid.
 */
#include "FerrovelDriveLegacySpike/Tool/LegacySpikeRecords.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "platform/Foundation/AtomicFile.h"

namespace ferrovel {

// The constructor is private, so these factories are how other code builds the error from its
// parts; each ties one kind to its text.
LegacySpikeRuntimeError LegacySpikeRuntimeError::stateFileUnreadable(std::string path, std::string reason) {
    return {Kind::stateFileUnreadable, "cannot read " + path + ": " + reason};
}
LegacySpikeRuntimeError LegacySpikeRuntimeError::stateFileMalformed(std::string path) {
    return {Kind::stateFileMalformed, path + " is not a spike state file"};
}
LegacySpikeRuntimeError LegacySpikeRuntimeError::serverNotRunning(int32_t pid) {
    return {Kind::serverNotRunning, "no process " + std::to_string(pid) + " is running"};
}
LegacySpikeRuntimeError LegacySpikeRuntimeError::serverIsADifferentProcess(int32_t pid) {
    return {
        Kind::serverIsADifferentProcess,
        "process " + std::to_string(pid) + " is not the one that wrote the state file (the pid was reused)"};
}
LegacySpikeRuntimeError LegacySpikeRuntimeError::controlNotAcknowledged(uint64_t generation) {
    return {Kind::controlNotAcknowledged,
            "the server did not acknowledge control generation " + std::to_string(generation) + " in time"};
}
LegacySpikeRuntimeError LegacySpikeRuntimeError::serverIsFromAnotherBoot() {
    return {Kind::serverIsFromAnotherBoot, "the state file was written before the last reboot"};
}

namespace {

// A value of the key of exactly the JSON type asked for; none otherwise.
template <class T>
std::optional<T> member(const nlohmann::json& j, const char* key) {
    // A missing key, a wrong type and an out-of-range number all give none, so decode needs a
    // single test for the whole record. Extra keys in the object are ignored.
    auto it = j.find(key);
    if (it == j.end())
        return std::nullopt;
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean())
            return std::nullopt;
        return it->get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    } else {
        // A number written with a fraction or exponent, such as 1.0, parses as floating point and
        // is refused here rather than rounded.
        if (!it->is_number_integer())
            return std::nullopt;
        // Range-checked: a value that does not fit the field is no record.
        if (it->is_number_unsigned()) {
            // The parser stores non-negative integers as unsigned, so most values take this
            // branch. For the 16-bit nfsPort, 70000 exceeds 65535 and gives none, where a bare
            // cast would turn it into 4464.
            const uint64_t v = it->get<uint64_t>();
            if (v > static_cast<uint64_t>(std::numeric_limits<T>::max()))
                return std::nullopt;
            return static_cast<T>(v);
        }
        const int64_t v = it->get<int64_t>();
        // Negative numbers arrive here: -1 is below the minimum of 0 for an unsigned field and
        // gives none, but fits an int32_t. The upper bound is compared as unsigned because the
        // maximum of uint64_t does not fit int64_t.
        if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
            return std::nullopt;
        return static_cast<T>(v);
    }
}

std::optional<nlohmann::json> parsedObject(std::string_view text) {
    // The false turns parse exceptions off: bad text comes back as a discarded value. Arrays and
    // bare values are valid JSON but have no keys to look up, so they are refused too.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    return j;
}

}  // namespace

std::string LegacySpikeState::exportPath() const {
    return "/ferrovel/" + exportSecret + "/" + std::string(volumeName);
}

// The JSON object keeps its keys sorted by itself, so the order of these assignments does not
// shape the output. The key names must match those in decode.
std::string LegacySpikeState::json() const {
    nlohmann::json j;
    j["bootIdentifier"] = bootIdentifier;
    j["exportSecret"] = exportSecret;
    j["nfsPort"] = nfsPort;
    j["pid"] = pid;
    j["startTime"] = startTime;
    j["version"] = version;
    return j.dump();
}

// Mode 0600 matters because the record carries the export secret, which is part of the path a
// client mounts.
void LegacySpikeState::write(const std::filesystem::path& path) const {
    LegacySpikeFiles::writeAtomically(json(), path, 0600);
}

std::optional<LegacySpikeState> LegacySpikeState::decode(std::string_view text) {
    const auto j = parsedObject(text);
    if (!j)
        return std::nullopt;
    const auto version = member<int64_t>(*j, "version");
    const auto pid = member<int32_t>(*j, "pid");
    const auto startTime = member<std::string>(*j, "startTime");
    const auto boot = member<std::string>(*j, "bootIdentifier");
    const auto secret = member<std::string>(*j, "exportSecret");
    const auto port = member<uint16_t>(*j, "nfsPort");
    // One absent field rejects the record; no default is filled in, so a caller never acts on a
    // half-read state.
    if (!version || !pid || !startTime || !boot || !secret || !port)
        return std::nullopt;
    return LegacySpikeState{*version, *pid, *startTime, *boot, *secret, *port};
}

LegacySpikeState LegacySpikeState::read(const std::filesystem::path& path) {
    const std::string text = LegacySpikeFiles::readOwnFile(path);
    auto state = decode(text);
    if (!state)
        throw LegacySpikeRuntimeError::stateFileMalformed(path.string());
    return *state;
}

std::string LegacySpikeControl::json() const {
    nlohmann::json j;
    j["frozen"] = frozen;
    j["generation"] = generation;
    j["online"] = online;
    return j.dump();
}

void LegacySpikeControl::write(const std::filesystem::path& path) const {
    LegacySpikeFiles::writeAtomically(json(), path, 0600);
}

std::optional<LegacySpikeControl> LegacySpikeControl::decode(std::string_view text) {
    const auto j = parsedObject(text);
    if (!j)
        return std::nullopt;
    const auto generation = member<uint64_t>(*j, "generation");
    const auto online = member<bool>(*j, "online");
    const auto frozen = member<bool>(*j, "frozen");
    if (!generation || !online || !frozen)
        return std::nullopt;
    return LegacySpikeControl{*generation, *online, *frozen};
}

// The serve loop and the waiting client both poll with this, and a file that is not there yet is
// normal for them. Every read error therefore becomes none, and the caller tries again on its next
// turn.
std::optional<LegacySpikeControl> LegacySpikeControl::read(const std::filesystem::path& path) {
    try {
        return decode(LegacySpikeFiles::readOwnFile(path));
    } catch (const LegacySpikeRuntimeError&) {
        return std::nullopt;
    }
}

namespace LegacySpikeFiles {

void writeAtomically(std::string_view bytes, const std::filesystem::path& path, mode_t mode) {
    try {
        platform::writeFileAtomically(path, bytes, mode);
    } catch (const platform::FileError& e) {
        // The step name decides the text. A failure in the rename or the folder flush keeps its
        // errno; any other step is reported as a file that could not be created.
        if (e.step() == "rename" || e.step() == "flush folder")
            throw LegacySpikeRuntimeError::stateFileUnreadable(
                path.string(), "rename failed with errno " + std::to_string(e.errorNumber()));
        throw LegacySpikeRuntimeError::stateFileUnreadable(path.string(), "could not be created");
    }
}

// The suffix is added to the whole name and replaces no extension: "/tmp/a.json" gives
// "/tmp/a.json.control". Server and client derive the same path from the state path alone.
std::filesystem::path controlURL(const std::filesystem::path& state) {
    return std::filesystem::path(state.string() + ".control");
}

std::filesystem::path acknowledgementURL(const std::filesystem::path& state) {
    return std::filesystem::path(state.string() + ".ack");
}

// The result is ignored on purpose of the callers' clean-up: a file that is already gone is no
// error.
void removeFile(const std::filesystem::path& path) {
    ::unlink(path.c_str());
}

std::string readOwnFile(const std::filesystem::path& path) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_NONBLOCK
    // keeps a FIFO at this path from blocking the open until a writer appears; the regular-file
    // test below then refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw LegacySpikeRuntimeError::stateFileUnreadable(path.string(), std::strerror(errno));
    // Closes the descriptor on every way out, including the throws below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // The checks query the open descriptor, not the path, so they concern the very file that is
    // read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0)
        throw LegacySpikeRuntimeError::stateFileUnreadable(path.string(), std::strerror(errno));
    // In a shared folder anyone may leave a file here: only this user's own are taken.
    if (st.st_uid != ::geteuid())
        throw LegacySpikeRuntimeError::stateFileUnreadable(path.string(), "it belongs to another user");
    if (!S_ISREG(st.st_mode))
        throw LegacySpikeRuntimeError::stateFileUnreadable(path.string(), "it is not a regular file");
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw LegacySpikeRuntimeError::stateFileUnreadable(path.string(), std::strerror(errno));
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
        // Exactly 1,048,576 bytes still pass. The test follows each append, so the text overshoots
        // the limit by at most one 4096-byte buffer before the throw.
        if (text.size() > 1'048'576)
            throw LegacySpikeRuntimeError::stateFileUnreadable(path.string(), "it is too large");
    }
    return text;
}

std::filesystem::path homeDirectory() {
    // An empty HOME counts as unset and falls through to the password database.
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    return "/";
}

// For "~ann/x" the slash is at 4, so user is "ann" and rest is "/x"; for "~/x" user is empty and
// this user's home is taken. An unknown user leaves the text unchanged, and it is then treated as
// a relative path. Only the text is composed: the result need not exist, and ".." stays in it.
std::filesystem::path expandedPath(const std::string& path) {
    std::string expanded = path;
    if (!path.empty() && path[0] == '~') {
        const size_t slash = path.find('/');
        const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        const std::string rest = slash == std::string::npos ? "" : path.substr(slash);
        if (user.empty()) {
            expanded = homeDirectory().string() + rest;
        } else if (const passwd* entry = ::getpwnam(user.c_str()); entry && entry->pw_dir) {
            expanded = std::string(entry->pw_dir) + rest;
        }
    }
    std::filesystem::path result(expanded);
    if (result.is_relative())
        result = std::filesystem::current_path() / result;
    return result;
}

}  // namespace LegacySpikeFiles

namespace LegacySpikeProcess {

std::string bootIdentifier() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    if (!in || !std::getline(in, id) || id.empty())
        return "unknown";
    return id;
}

// Reads the start in clock ticks from the process's stat line and formats it as text. Callers
// compare that text for equality, so the writer and the checker of a state must both use this
// function.
std::optional<std::string> startTime(int32_t pid) {
    if (pid <= 0)
        return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line))
        return std::nullopt;
    // The command name sits in parentheses and may hold anything: the fields start after the last.
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // After the name come field 3 (state) onwards; the start time is field 22.
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field))
            return std::nullopt;
    }
    uint64_t ticks = 0;
    try {
        ticks = std::stoull(field);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (perSecond <= 0)
        return std::nullopt;
    const uint64_t hz = static_cast<uint64_t>(perSecond);
    // At 100 ticks per second, 12345 ticks give "123.450000": 12345 / 100 is 123, and the
    // remaining 45 ticks are 450000 microseconds. Splitting off the whole seconds first keeps the
    // multiplication small.
    return std::to_string(ticks / hz) + "." + std::to_string((ticks % hz) * 1'000'000 / hz);
}

bool isRunning(int32_t pid) {
    // The pid must be positive, since kill takes zero and negative numbers as process groups.
    // Signal 0 tests for the process without delivering anything.
    return pid > 0 && ::kill(pid, 0) == 0;
}

}  // namespace LegacySpikeProcess

// One write may take just part of the text, so the loop drops what was written and goes on. An
// interrupted call is repeated; on another error the rest is dropped, as there is nowhere left to
// report it.
void StandardErrorStream::write(std::string_view text) const {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace ferrovel
