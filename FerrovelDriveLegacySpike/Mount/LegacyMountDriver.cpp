/*
 * Supplies the checks, records and time-limited program runs that mounting a loopback export rests
 * on. Mount points and export paths are validated as text before they become arguments, and
 * programs run on worker threads while the caller waits up to a deadline. Two pieces of state are
 * shared between threads, each under its own lock: the workers not yet joined and the texts to
 * hide from the log. An export path has to be registered for redaction before a message that may
 * contain it is logged, since the hiding happens as each line is written.
 */
#include "FerrovelDriveLegacySpike/Mount/LegacyMountDriver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <condition_variable>
#include <exception>
#include <optional>
#include <utility>

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountError.h"

namespace ferrovel {

// What one time-limited run's worker hands back, and how the run tells the worker to stop.
struct LegacyMountDriver::RunRelay {
    // Guards the fields below except the stop source, which is thread-safe by itself and is used
    // without it.
    std::mutex lock;
    std::condition_variable changed;
    bool finished = false;
    std::optional<SubprocessResult> result;
    std::exception_ptr error;
    // Set once the worker's body has returned, so its thread can be joined at once.
    bool workerDone = false;
    // Requested by the caller's stop token, by a passed deadline or by the driver's destructor;
    // the runner sees just this one token.
    std::stop_source stop;
};

LegacyMountDriver::LegacyMountDriver(std::shared_ptr<ProcessRunning> runner,
                                     std::shared_ptr<const MountTableReading> mountTable,
                                     std::vector<std::filesystem::path> allowedRoots, Duration probeTimeout,
                                     Duration recoveryUnmountTimeout,
                                     std::shared_ptr<FerrovelMountSweepAuthorizing> sweepAuthority, Log log)
    : runner_(std::move(runner)),
      mountTable_(std::move(mountTable)),
      allowedRoots_(std::move(allowedRoots)),
      probeTimeout_(probeTimeout),
      recoveryUnmountTimeout_(recoveryUnmountTimeout),
      sweepAuthority_(std::move(sweepAuthority)),
      log_(std::move(log)) {}

LegacyMountDriver::~LegacyMountDriver() {
    // The list is moved out first so that no join happens under the lock. Each worker is asked to
    // stop before it is joined, or destruction would last as long as its program cares to run.
    std::list<Worker> workers;
    {
        std::lock_guard guard(workersLock_);
        workers.swap(workers_);
    }
    for (auto& worker : workers) {
        worker.relay->stop.request_stop();
        if (worker.thread.joinable())
            worker.thread.join();
    }
}

bool LegacyMountDriver::isIgnorableEntry(const std::string& name) {
    return name == mountPointMarkerName || name == ".DS_Store";
}

LegacyMountDriver::Log LegacyMountDriver::standardErrorLog() {
    return [](const std::string& line) {
        const std::string text = line + "\n";
        size_t written = 0;
        // A write may take only part of the line, so the rest is sent again from where it stopped.
        // An interrupted call is repeated; after another failure the rest of the line is dropped,
        // as there is nowhere left to report it.
        while (written < text.size()) {
            const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            else if (n < 0 && errno == EINTR)
                continue;
            else
                return;
        }
    };
}

LegacyMountDriver::Log LegacyMountDriver::debugTraceLog() {
    return [](const std::string& line) { DebugTrace::log("drive", line); };
}

std::vector<std::string> LegacyMountDriver::mountNFSArguments(const LegacyMountConfiguration& configuration,
                                                              const std::string& mountPointPath) {
    // With "soft", a call to a server that stopped answering fails in the end instead of blocking
    // its program for good.
    std::vector<std::string> options{"vers=4",       "tcp",        "soft",           "intr",
                                     "timeo=150",    "retrans=1",  "deadtimeout=60", "acregmin=5",
                                     "acregmax=60",  "acdirmin=1", "acdirmax=5",     "rsize=262144",
                                     "wsize=262144", "noowners",   "retrycnt=1"};
    if (configuration.hideFromFinder)
        options.push_back("nobrowse");
    // Goes in right after the version: port 2049 gives "vers=4,port=2049,tcp,...".
    options.insert(options.begin() + 1, "port=" + std::to_string(configuration.nfsPort));
    std::string joined;
    for (const auto& option : options) {
        if (!joined.empty())
            joined += ',';
        joined += option;
    }
    return {"-o", joined, "127.0.0.1:" + configuration.exportPath, mountPointPath};
}

// --- Log line and redactions ---

namespace {

bool isLowerHex(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

// "/ferrovel/0a/Vol" gives four pieces, "", "ferrovel", "0a" and "Vol"; the empty first one is how
// a leading slash shows. Empty text gives one empty piece, never none.
std::vector<std::string> splitKeepingEmpty(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return pieces;
        start = end + 1;
    }
}

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
    // An empty text is found at every position, so the loop below would not end.
    if (what.empty())
        return;
    size_t at = 0;
    while ((at = text.find(what, at)) != std::string::npos) {
        text.replace(at, what.size(), with);
        // Going on behind the replacement keeps a replacement that contains the searched text from
        // being replaced again.
        at += with.size();
    }
}

// "." and ".." resolved and repeated or trailing slashes dropped, without touching the disk; a
// relative path stays relative.
std::string standardized(const std::string& path) {
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string> kept;
    for (const auto& piece : splitKeepingEmpty(path, '/')) {
        if (piece.empty() || piece == ".")
            continue;
        // At the top of an absolute path ".." has nowhere to go and is dropped; a relative path
        // keeps it. "/a/../../b" becomes "/b", while "a/../../b" becomes "../b".
        if (piece == "..") {
            if (!kept.empty() && kept.back() != "..")
                kept.pop_back();
            else if (!absolute)
                kept.push_back(piece);
            continue;
        }
        kept.push_back(piece);
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i)
        out += (i ? "/" : "") + kept[i];
    return out.empty() ? "." : out;
}

std::optional<std::string> resolvedPath(const std::string& path) {
    // Given no buffer, realpath allocates the result, which has to be freed here. It reads the
    // disk and fails for a path that does not lead anywhere; callers then fall back to the path as
    // written.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return std::nullopt;
    std::string out(resolved);
    ::free(resolved);
    return out;
}

}  // namespace

void LegacyMountDriver::logLine(const std::string& message) {
    if (log_)
        log_(logPrefix + redactedCut(message));
}

std::string LegacyMountDriver::redactedCut(const std::string& text) const {
    std::string out = text;
    // Redaction comes before the cut: a secret cut in two at the length limit would no longer
    // match, and its first part would reach the log.
    for (const auto& redaction : redactions())
        replaceAll(out, redaction, "<redacted>");
    return UnicodeText::prefix(out, logMessageCharacters);
}

void LegacyMountDriver::registerRedactions(const std::string& exportPath) {
    // The whole path goes in ahead of its secret, so a message quoting the path loses it in one
    // piece, volume name included. The secret on its own covers messages that hold it in some
    // other setting. Only long hexadecimal pieces count: a volume called "cafe" is hexadecimal
    // too, and hiding that word would blot out ordinary text.
    std::vector<std::string> candidates{exportPath};
    for (const auto& piece : splitKeepingEmpty(exportPath, '/'))
        if (piece.size() >= 32 && isLowerHex(piece))
            candidates.push_back(piece);
    std::lock_guard guard(redactionsLock_);
    for (const auto& candidate : candidates) {
        if (candidate.empty() ||
            std::find(redactions_.begin(), redactions_.end(), candidate) != redactions_.end())
            continue;
        redactions_.push_back(candidate);
    }
}

void LegacyMountDriver::registerRedactionsForMountAt(const std::string& path) {
    // The mount table may hold the resolved spelling of a path the caller wrote through a link, so
    // both are compared.
    const std::string forms[] = {path, canonicalMountPointPath(path)};
    std::vector<MountTableEntry> entries;
    try {
        entries = mountTable_->entries();
    } catch (const LegacyMountError&) {
        // Without a readable table nothing is registered, and the caller goes on.
        return;
    }
    for (const auto& entry : entries) {
        if (!sameMountText(entry.mountPoint, forms[0]) && !sameMountText(entry.mountPoint, forms[1]))
            continue;
        const std::string exportPath = mountSourcePath(entry.source);
        // Sources of other mounts are left alone, so their paths stay readable in the log.
        if (exportPath.rfind("/ferrovel/", 0) == 0)
            registerRedactions(exportPath);
    }
}

std::vector<std::string> LegacyMountDriver::redactions() const {
    // Returns a copy, so the replacing runs without the lock.
    std::lock_guard guard(redactionsLock_);
    return redactions_;
}

// --- Paths ---

std::string LegacyMountDriver::canonicalMountPointPath(const std::string& path) {
    // Resolves the parent only and puts the last component back as written, so the mount point
    // itself is not looked up. Where /tmp links to /private/tmp, "/tmp/m/v" becomes
    // "/private/tmp/m/v". If the parent cannot be resolved it stays as given.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return path;
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    const std::string last = path.substr(slash + 1);
    std::string out = resolvedPath(parent).value_or(parent);
    if (out.empty() || out.back() != '/')
        out += '/';
    return out + last;
}

bool LegacyMountDriver::isInsideAllowedRoot(const std::filesystem::path& root, const std::string& path,
                                            const std::string& canonicalPath) {
    // The root counts in its written and its resolved form, but the path must lie below it both as
    // written and with its parent resolved. A link in the parent that leads out of the root
    // therefore fails the second test.
    const std::string written = standardized(root.string());
    const std::string forms[] = {written, resolvedPath(written).value_or(written)};
    auto below = [&](const std::string& candidate) {
        for (const auto& form : forms) {
            // The closing slash makes the match end at a component: root "/a/b" admits "/a/b/c"
            // but not "/a/bc". The root itself is refused, being no longer than the prefix.
            const std::string prefix = !form.empty() && form.back() == '/' ? form : form + "/";
            if (candidate.size() > prefix.size() && candidate.compare(0, prefix.size(), prefix) == 0)
                return true;
        }
        return false;
    };
    return below(path) && below(canonicalPath);
}

std::string LegacyMountDriver::validatedMountPointPath(const std::filesystem::path& mountPoint) const {
    const std::string path = standardized(mountPoint.string());
    if (path.empty() || path.front() != '/')
        throw LegacyMountError::mountPointNotAbsolute(path);
    // A NUL would end the path early in the system calls, which would then act on another path
    // than the one checked. The newline is shown as two characters to keep the error on one line.
    if (path.find('\0') != std::string::npos || path.find('\n') != std::string::npos) {
        std::string shown = path;
        replaceAll(shown, "\n", "\\n");
        throw LegacyMountError::mountPointUnusable(shown, "the path contains a NUL or newline");
    }
    if (path == "/")
        throw LegacyMountError::mountPointOutsideAllowedRoots(path);
    const std::string canonical = canonicalMountPointPath(path);
    // One matching root is enough, and with no roots every path is refused. The standardized path
    // is returned, not the resolved one.
    for (const auto& root : allowedRoots_)
        if (isInsideAllowedRoot(root, path, canonical))
            return path;
    throw LegacyMountError::mountPointOutsideAllowedRoots(path);
}

bool LegacyMountDriver::isMountedPath(const std::string& path) const {
    const std::string canonical = canonicalMountPointPath(path);
    // An error from reading the table goes on to the caller instead of passing for "not mounted".
    for (const auto& entry : mountTable_->entries())
        if (sameMountText(entry.mountPoint, path) || sameMountText(entry.mountPoint, canonical))
            return true;
    return false;
}

void LegacyMountDriver::validateExportPath(const std::string& exportPath) {
    const auto pieces = splitKeepingEmpty(exportPath, '/');
    auto valid = [&] {
        // The count refuses a trailing slash as well, since "/ferrovel/0a/Vol/" splits into five
        // pieces.
        if (pieces.size() != 4 || !pieces[0].empty() || pieces[1] != "ferrovel" || !isLowerHex(pieces[2]))
            return false;
        const std::string& volume = pieces[3];
        // The mount source is written as host:path, where a colon in the volume name could be
        // taken for the separator.
        if (volume.empty() || volume == "." || volume == ".." || volume.find(':') != std::string::npos)
            return false;
        const auto scalars = UnicodeText::scalars(volume);
        if (!scalars)
            return false;
        // Control and format characters would let a name break a line or hide part of itself
        // wherever it is shown.
        for (const char32_t scalar : *scalars) {
            const std::string category = UnicodeText::generalCategory(scalar);
            if (category == "Cc" || category == "Cf")
                return false;
        }
        return true;
    };
    if (!valid())
        throw LegacyMountError::invalidExportPath(exportPath);
}

// --- Marker ---

void LegacyMountDriver::writeMountPointMarker(const std::string& mountPointPath) {
    const std::string file = mountPointPath + "/" + mountPointMarkerName;
    auto refuse = [&] {
        return LegacyMountError::mountPointUnusable(mountPointPath,
                                                    "the mount point marker could not be written");
    };
    // O_NOFOLLOW refuses a link put at the marker's name, and O_NONBLOCK keeps a FIFO there from
    // blocking the open. O_TRUNC is left out on purpose: it would empty the file before the checks
    // below have seen what it is. The mode applies only to a new file, hence the fchmod.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        throw refuse();
    struct stat st {};
    // A hard link to a file elsewhere would have us rewrite that file: only a file of our own will do.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || ::fchmod(fd, 0600) != 0 ||
        ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        throw refuse();
    }
    const std::string_view content = mountPointMarkerContent;
    size_t written = 0;
    int calls = 0;
    bool failed = false;
    while (written < content.size()) {
        // Bounds the loop even if calls keep being interrupted or write a byte at a time;
        // interrupted calls count too.
        if (calls == 16) {
            failed = true;
            break;
        }
        ++calls;
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
        } else if (!(n < 0 && errno == EINTR)) {
            failed = true;
            break;
        }
    }
    ::close(fd);
    // A partial marker is removed, so a failed attempt does not leave one behind.
    if (failed) {
        ::unlink(file.c_str());
        throw refuse();
    }
}

// --- Output summary ---

std::string LegacyMountDriver::outputSummary(const SubprocessResult& result) {
    // Standard error comes first. Both texts are cut into lines, trimmed and joined, so "a\n\n
    // b\n" reads "a; b". If standard error lacks a final newline, its last line and the first line
    // of output share a piece.
    const std::string text = result.standardErrorText() + " " + result.standardOutputText();
    std::vector<std::string> pieces;
    std::string current;
    auto flush = [&] {
        const size_t first = current.find_first_not_of(" \t");
        // Blank lines add nothing, which also makes the second cut of a "\r\n" harmless.
        if (first != std::string::npos) {
            const size_t last = current.find_last_not_of(" \t");
            pieces.push_back(current.substr(first, last - first + 1));
        }
        current.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        // Works on UTF-8 bytes: the one-byte line ends first, then the longer ones by their full
        // sequences, whose remaining bytes are skipped.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            flush();
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            flush();  // NEXT LINE
            i += 1;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            flush();  // LINE SEPARATOR, PARAGRAPH SEPARATOR
            i += 2;
        } else {
            current.push_back(text[i]);
        }
    }
    flush();
    if (pieces.empty())
        return "(no output)";
    std::string summary;
    for (const auto& piece : pieces)
        summary += (summary.empty() ? "" : "; ") + piece;
    return summary;
}

// --- Time-limited runs ---

void LegacyMountDriver::joinFinishedWorkers() {
    std::list<Worker> finished;
    {
        // Lock order is the worker list, then a relay. A worker takes only its relay's lock, so
        // the two cannot wait for each other.
        std::lock_guard guard(workersLock_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            bool done;
            {
                std::lock_guard relayGuard(it->relay->lock);
                done = it->relay->workerDone;
            }
            // Taken before the splice, after which the iterator belongs to the other list and
            // would step through that one.
            auto next = std::next(it);
            if (done)
                finished.splice(finished.end(), workers_, it);
            it = next;
        }
    }
    // These threads have stored their results and are about to end, so joining them here, outside
    // the lock, takes next to no time.
    for (auto& worker : finished)
        worker.thread.join();
}

SubprocessResult LegacyMountDriver::run(const std::filesystem::path& executable,
                                        const std::vector<std::string>& arguments, Duration timeout,
                                        const std::string& label, std::stop_token stop) {
    // A run that timed out leaves its worker behind in the list; the next run, or the destructor,
    // collects it.
    joinFinishedWorkers();
    auto relay = std::make_shared<RunRelay>();
    {
        std::lock_guard guard(workersLock_);
        // The worker holds copies and shares the runner and relay, because it may outlive this
        // call and the arguments passed to it.
        workers_.push_back({std::thread([runner = runner_, relay, executable, arguments] {
                                std::optional<SubprocessResult> result;
                                std::exception_ptr error;
                                try {
                                    result = runner->run(executable, arguments, relay->stop.get_token());
                                } catch (...) {
                                    error = std::current_exception();
                                }
                                std::lock_guard relayGuard(relay->lock);
                                relay->finished = true;
                                relay->result = std::move(result);
                                relay->error = error;
                                relay->workerDone = true;
                                relay->changed.notify_all();
                            }),
                            relay});
    }
    // The caller's stop reaches the program through the worker; the run then returns what it gave.
    std::stop_callback forward(stop, [relay] { relay->stop.request_stop(); });
    // The steady clock keeps a change of the system time from stretching or shortening the bound.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    {
        std::unique_lock wait(relay->lock);
        // The predicate covers spurious wakes and a worker that finished before the wait began. It
        // is tested once more at the deadline, so a result that has just arrived is still used.
        if (relay->changed.wait_until(wait, deadline, [&] { return relay->finished; })) {
            if (relay->error)
                std::rethrow_exception(relay->error);
            return std::move(*relay->result);
        }
    }
    // Only asks the program to stop and does not wait for it. Whatever the worker still delivers
    // stays in the relay unread, and the caller gets the timeout.
    relay->stop.request_stop();
    logLine(label + " exceeded its " + LegacyMountError::durationText(timeout) + " bound and was terminated");
    throw LegacyMountError::commandTimedOut(label, timeout);
}

}  // namespace ferrovel
