/*
 * Turns log calls into single timestamped lines for an output, an optional size-capped store file
 * and registered sinks. Logger::write builds the line without the lock of the process-wide
 * LogState, takes it to write the output and the store and to copy the sink list, then calls the
 * sinks after releasing it. The setters open a new file before taking that lock and then swap it
 * in, so a failed open changes nothing. The minimum level and the private flag are atomics read
 * without the lock. LogCapture is built on a sink that collects lines.
 */
#include "platform/Log/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>

namespace ferrovel::platform {

namespace {

// Indexed by the numeric value of LogLevel, so the order must match the enum. parseLogLevel also
// relies on the names being lowercase.
constexpr std::string_view levelNames[] = {"debug", "info", "notice", "error", "fault"};

struct LogState {
    std::mutex lock;
    FILE* file = nullptr;  // null: stderr
    // The log store, when one is kept.
    int storeFD = -1;
    std::string storePath;
    uint64_t storeMaxBytes = 0;
    // Kept up to date by storeLine, which therefore needs no fstat for each line.
    uint64_t storeSize = 0;
    // Shared pointers let a write that already copied the list finish calling a sink that
    // removeSink has taken out.
    std::map<uint64_t, std::shared_ptr<Logger::Sink>> sinks;
    uint64_t nextSinkID = 1;
    std::atomic<int> minimumLevel{static_cast<int>(LogLevel::info)};
    std::atomic<bool> revealPrivate{false};

    void readEnvironment() {
        const char* level = std::getenv("FERROVEL_LOG_LEVEL");
        // An unset or unknown level gives info, so a reload also replaces a level set by
        // setMinimumLevel.
        const auto parsed = level ? parseLogLevel(level) : std::nullopt;
        minimumLevel = static_cast<int>(parsed.value_or(LogLevel::info));
        const char* reveal = std::getenv("FERROVEL_LOG_PRIVATE");
        revealPrivate = reveal != nullptr && std::string_view(reveal) == "1";
    }
};

// Never destroyed, so code that logs from static destructors or late threads stays safe.
LogState& logState() {
    static LogState* state = [] {
        auto* s = new LogState();
        s->readEnvironment();
        return s;
    }();
    return *state;
}

std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    // Seconds and milliseconds come from one clock reading, so they cannot disagree: 1500 ms after
    // the epoch gives 1970-01-01T00:00:01.500Z.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return fmt::format("{}.{:03}Z", std::string_view(text, n), ms % 1000);
}

int openStoreFile(const std::string& path, uint64_t& size) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_APPEND puts writes at
    // the current end, also after a truncation. The mode here applies only to a file being
    // created, so fchmod below sets it on an existing one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    else if (::fchmod(fd, 0600) != 0)
        error = errno;
    if (error != 0) {
        ::close(fd);
        // close may change errno, and setStoreFile reads it for its exception.
        errno = error;
        return -1;
    }
    size = static_cast<uint64_t>(st.st_size);
    return fd;
}

// Appends one line to the store, moving a full file aside first. Called with the state's lock held.
void storeLine(LogState& state, const std::string& line) {
    const uint64_t length = line.size() + 1;
    // With a cap of 100 and 90 bytes stored, a 9-byte line plus newline makes exactly 100 and
    // fits; a 10-byte line makes 101 and moves the file aside. An empty store takes a line of any
    // length, since moving it would gain no room.
    if (state.storeSize > 0 && state.storeSize + length > state.storeMaxBytes) {
        const std::string predecessor = state.storePath + ".1";
        uint64_t size = 0;
        int fresh = -1;
        if (::rename(state.storePath.c_str(), predecessor.c_str()) == 0)
            fresh = openStoreFile(state.storePath, size);
        if (fresh >= 0) {
            ::close(state.storeFD);
            state.storeFD = fresh;
            state.storeSize = size;
        } else if (::ftruncate(state.storeFD, 0) == 0) {
            // The file cannot be moved aside: start it again rather than let it grow past its cap.
            state.storeSize = 0;
        }
    }
    std::string bytes = line;
    bytes += '\n';
    size_t done = 0;
    // A short write continues where it stopped and an interrupted one is repeated. Another failure
    // ends the loop, and storeSize grows by what was written.
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(state.storeFD, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        done += static_cast<size_t>(wrote);
    }
    state.storeSize += done;
}

// Escapes control characters so every message stays on one line: the ASCII ones, the C1 controls
// (U+0085 is a line break to many readers) and the Unicode line and paragraph separators. A backslash
// is doubled, so text that holds "\n" cannot pass for an escaped line break.
void appendEscaped(std::string& out, std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Reads ahead without passing the end: a missing byte counts as 0, so a sequence cut short
        // matches neither pattern below and is copied as it is.
        const auto next = [&](size_t k) {
            return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
        };
        if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
            out += fmt::format("\\u{{{:04x}}}", next(1));
            // The loop's own increment covers the first byte.
            i += 1;
        } else if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
            // For E2 80 A8 this is 0x2000 + 0xA8 - 0x80 = 0x2028.
            out += fmt::format("\\u{{{:04x}}}", 0x2000 + next(2) - 0x80);
            i += 2;
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace

std::string_view logLevelName(LogLevel level) { return levelNames[static_cast<int>(level)]; }

std::optional<LogLevel> parseLogLevel(std::string_view name) {
    for (size_t i = 0; i < std::size(levelNames); ++i) {
        const auto& candidate = levelNames[i];
        // The sizes are compared first because std::equal reads as many characters from candidate
        // as name has. "INFO" matches at index 1, which is LogLevel::info.
        if (candidate.size() == name.size() &&
            std::equal(name.begin(), name.end(), candidate.begin(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            return static_cast<LogLevel>(i);
    }
    return std::nullopt;
}

bool detail::revealPrivate() { return logState().revealPrivate.load(std::memory_order_relaxed); }

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::write(LogLevel level, std::string_view message) const {
    // Checked here too, since write can be called without going through log.
    if (!isEnabled(level)) return;
    std::string line = timestamp();
    line += ' ';
    line += logLevelName(level);
    line += " [";
    appendEscaped(line, subsystem_);
    line += ':';
    appendEscaped(line, category_);
    line += "] ";
    appendEscaped(line, message);

    auto& state = logState();
    std::vector<std::shared_ptr<Sink>> sinks;
    {
        std::lock_guard g(state.lock);
        FILE* out = state.file ? state.file : stderr;
        // Writing under the lock keeps lines from different threads from mixing, and the flush
        // leaves nothing in the stdio buffer to be lost in a crash.
        std::fwrite(line.data(), 1, line.size(), out);
        std::fputc('\n', out);
        std::fflush(out);
        // Debug lines stay out of the store even when the minimum level lets them reach the output
        // and the sinks.
        if (state.storeFD >= 0 && level >= LogLevel::info) storeLine(state, line);
        sinks.reserve(state.sinks.size());
        for (const auto& [id, sink] : state.sinks) sinks.push_back(sink);
    }
    // With the lock free, a sink can itself log or add and remove sinks without deadlock. It may
    // also run on several threads at once, or shortly after its removal.
    for (const auto& sink : sinks) (*sink)(level, line);
}

bool Logger::isEnabled(LogLevel level) {
    return static_cast<int>(level) >= logState().minimumLevel.load(std::memory_order_relaxed);
}

LogLevel Logger::minimumLevel() { return static_cast<LogLevel>(logState().minimumLevel.load()); }

void Logger::setMinimumLevel(LogLevel level) { logState().minimumLevel = static_cast<int>(level); }

void Logger::setOutputFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open log file " + path);
    FILE* file = ::fdopen(fd, "a");
    if (!file) {
        // fdopen did not take over the descriptor, so it is closed here, with errno saved first.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "cannot open log file " + path);
    }
    auto& state = logState();
    FILE* previous = nullptr;
    {
        std::lock_guard g(state.lock);
        previous = state.file;
        state.file = file;
    }
    // Writers use the file only under the lock, so after the swap nobody is still writing to the
    // old one.
    if (previous) std::fclose(previous);
}

void Logger::setOutputToStderr() {
    auto& state = logState();
    FILE* previous = nullptr;
    {
        std::lock_guard g(state.lock);
        previous = state.file;
        state.file = nullptr;
    }
    if (previous) std::fclose(previous);
}

void Logger::setStoreFile(const std::string& path, uint64_t maxBytes) {
    uint64_t size = 0;
    const int fd = openStoreFile(path, size);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open log store " + path);
    auto& state = logState();
    int previous = -1;
    {
        std::lock_guard g(state.lock);
        previous = state.storeFD;
        state.storeFD = fd;
        state.storePath = path;
        state.storeMaxBytes = maxBytes;
        // What an existing file already holds counts towards the cap.
        state.storeSize = size;
    }
    if (previous >= 0) ::close(previous);
}

void Logger::closeStoreFile() {
    auto& state = logState();
    int previous = -1;
    {
        std::lock_guard g(state.lock);
        previous = state.storeFD;
        state.storeFD = -1;
    }
    if (previous >= 0) ::close(previous);
}

void Logger::reloadEnvironment() { logState().readEnvironment(); }

uint64_t Logger::addSink(Sink sink) {
    auto& state = logState();
    std::lock_guard g(state.lock);
    const uint64_t id = state.nextSinkID++;
    state.sinks.emplace(id, std::make_shared<Sink>(std::move(sink)));
    return id;
}

void Logger::removeSink(uint64_t id) {
    // Declared before the guard, so it is destroyed after the lock is released; destroying a sink
    // may run code that logs.
    std::shared_ptr<Sink> removed;
    auto& state = logState();
    std::lock_guard g(state.lock);
    auto it = state.sinks.find(id);
    if (it == state.sinks.end()) return;
    removed = std::move(it->second);
    state.sinks.erase(it);
}

struct LogCapture::State {
    mutable std::mutex lock;
    std::vector<std::string> lines;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
    // The sink holds its own reference to the state, so a write on another thread that copied the
    // sink list before the destructor ran still appends to live memory.
    id_ = Logger::addSink([state = state_](LogLevel, const std::string& line) {
        std::lock_guard g(state->lock);
        state->lines.push_back(line);
    });
}

LogCapture::~LogCapture() { Logger::removeSink(id_); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard g(state_->lock);
    // Returns a copy, since other threads may append once the lock is released.
    return state_->lines;
}

bool LogCapture::contains(std::string_view text) const {
    std::lock_guard g(state_->lock);
    return std::any_of(state_->lines.begin(), state_->lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

}  // namespace ferrovel::platform
