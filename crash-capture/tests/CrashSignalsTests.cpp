// The fatal-signal handlers in forked children that really crash: each parent reads the record its
// child left in a log file and resolves the child's frames in this program with addr2line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "crash-capture/CrashSignals.h"
#include "platform/Foundation/Process.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

using namespace ferrovel;

namespace {

// The functions a child dies in, kept out of line so that addr2line finds them by name.
__attribute__((noinline)) void crashByNullWrite() {
    volatile int* volatile target = nullptr;
    *target = 1;
}

__attribute__((noinline)) void crashByAbort() {
    std::abort();
}

__attribute__((noinline)) void crashByRaisingFPE() {
    ::raise(SIGFPE);
    // A sent signal must not let the child carry on.
    _exit(3);
}

__attribute__((noinline)) int crashByDeepRecursion(int depth) {
    volatile char pad[4096];
    pad[0] = static_cast<char>(depth);
    return depth == 0 ? pad[0] : crashByDeepRecursion(depth + 1) + pad[0];
}

__attribute__((noinline)) void crashByIllegalInstruction() {
    __builtin_trap();
}

// Reads a page of a mapping past the end of its (empty) file.
__attribute__((noinline)) void crashByReadingPastAMappedFile(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    void* mapping = fd < 0 ? MAP_FAILED : ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED)
        _exit(98);
    const volatile char* byte = static_cast<const volatile char*>(mapping);
    (void)*byte;
}

// Tells the parent it is ready, then waits for the parent's signal.
__attribute__((noinline)) void crashByWaitingForKill(int ready) {
    const char byte = 'r';
    (void)!::write(ready, &byte, 1);
    for (;;)
        ::pause();
}

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Ends the child with a status the parent can tell from a crash.
[[noreturn]] void childFailed() {
    _exit(99);
}

struct ChildEnd {
    bool bySignal = false;
    int signal = 0;
};

// How the child ended; a child that outlives the bound (a signal it should have died of was
// swallowed) is killed and reported as ended by SIGKILL.
ChildEnd waitForChild(pid_t child) {
    int status = 0;
    if (!testsupport::waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; })) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    return {WIFSIGNALED(status), WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status)};
}

// Opens the log for appending in a child, as the launch code does.
int openLog(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// The executable's frames of a record (return address minus slide), each resolved by addr2line at
// the address itself and one byte before it (a call's return address may lie past its function).
std::string resolvedFunctions(const std::vector<uint64_t>& addresses, uint64_t slide) {
    const uint64_t span = mainExecutableSpan();
    std::vector<std::string> argv{"addr2line", "-f", "-C", "-e", platform::currentExecutablePath().string()};
    for (const uint64_t address : addresses) {
        if (address < slide || address - slide >= span)
            continue;
        for (const uint64_t offset : {address - slide, address - slide - 1}) {
            std::ostringstream hex;
            hex << "0x" << std::hex << offset;
            argv.push_back(hex.str());
        }
    }
    const auto result = platform::runProcess(argv);
    return result.succeeded() ? result.standardOutput : "addr2line failed: " + result.error;
}

struct Record {
    std::string line;
    std::string name;
    uint64_t code = 0;
    uint64_t address = 0;
    uint64_t slide = 0;
    std::string prefixAndPid;
    std::vector<uint64_t> frames;
};

// The one record of the log text, in the record's shape; fails the test otherwise.
std::optional<Record> parseOneRecord(const std::string& text) {
    static const std::regex shape(
        "\n\\[signal\\] ts=[0-9]+(.*?[0-9]+) sig=([A-Z]+) code=([0-9]+) addr=0x([0-9a-f]+) "
        "slide=0x([0-9a-f]+)\n((?:  0x[0-9a-f]+\n)+)---\n");
    std::smatch match;
    if (!std::regex_match(text, match, shape)) {
        ADD_FAILURE() << "not one record: [" << text << "]";
        return std::nullopt;
    }
    Record record;
    record.prefixAndPid = match[1];
    record.name = match[2];
    record.code = std::stoull(match[3]);
    record.address = std::stoull(match[4], nullptr, 16);
    record.slide = std::stoull(match[5], nullptr, 16);
    std::istringstream frames(match[6]);
    for (std::string frame; frames >> frame;)
        record.frames.push_back(std::stoull(frame, nullptr, 16));
    return record;
}

}  // namespace

TEST(CrashSignals, EachFatalSignalLeavesOneRecordThatResolvesToTheCrashingFunction) {
    enum class Mode { nullWrite, abort, raiseFPE, deepRecursion, killedBySEGV, illegalInstruction, busError };
    struct Case {
        const char* what;
        Mode mode;
        int signal;
        const char* function;
        std::optional<uint64_t> code;     // none: not checked
        std::optional<uint64_t> address;  // none: not checked
    };
    const uint64_t sentByProcess = static_cast<uint32_t>(SI_TKILL);
    const Case cases[] = {
        {"a null write", Mode::nullWrite, SIGSEGV, "crashByNullWrite", uint64_t(SEGV_MAPERR), 0},
        {"abort", Mode::abort, SIGABRT, "crashByAbort", sentByProcess, std::nullopt},
        {"raise(SIGFPE)", Mode::raiseFPE, SIGFPE, "crashByRaisingFPE", sentByProcess, std::nullopt},
        {"a stack overflow, handled on the alternate stack", Mode::deepRecursion, SIGSEGV,
         "crashByDeepRecursion", std::nullopt, std::nullopt},
        {"SIGSEGV sent by the parent", Mode::killedBySEGV, SIGSEGV, "crashByWaitingForKill",
         uint64_t(SI_USER), std::nullopt},
        {"an illegal instruction", Mode::illegalInstruction, SIGILL, "crashByIllegalInstruction",
         uint64_t(ILL_ILLOPN), std::nullopt},
        {"a read past a mapped file", Mode::busError, SIGBUS, "crashByReadingPastAMappedFile",
         uint64_t(BUS_ADRERR), std::nullopt},
    };
    const uint64_t slide = mainExecutableSlide();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TemporaryFolder folder;
        const auto log = folder.path() / "last-crash.txt";
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            const int fd = openLog(log);
            if (fd < 0)
                childFailed();
            FerrovelSetCrashLogFD(fd);
            FerrovelSetCrashBuildPrefix(" build=2.1(77) pid=");
            FerrovelInstallCrashSignalHandlers();
            switch (c.mode) {
                case Mode::nullWrite:
                    crashByNullWrite();
                    break;
                case Mode::abort:
                    crashByAbort();
                    break;
                case Mode::raiseFPE:
                    crashByRaisingFPE();
                    break;
                case Mode::deepRecursion:
                    crashByDeepRecursion(1);
                    break;
                case Mode::killedBySEGV:
                    crashByWaitingForKill(ready[1]);
                    break;
                case Mode::illegalInstruction:
                    crashByIllegalInstruction();
                    break;
                case Mode::busError:
                    crashByReadingPastAMappedFile(folder.path() / "mapped");
                    break;
            }
            childFailed();
        }
        ::close(ready[1]);
        if (c.mode == Mode::killedBySEGV) {
            char byte = 0;
            ASSERT_EQ(::read(ready[0], &byte, 1), 1);
            ::kill(child, SIGSEGV);
        }
        ::close(ready[0]);
        const ChildEnd end = waitForChild(child);
        EXPECT_TRUE(end.bySignal);
        EXPECT_EQ(end.signal, c.signal);

        const auto record = parseOneRecord(readAll(log));
        if (!record)
            continue;
        EXPECT_EQ(record->prefixAndPid, " build=2.1(77) pid=" + std::to_string(child));
        EXPECT_EQ(record->name, crashSignalName(c.signal));
        if (c.code) {
            EXPECT_EQ(record->code, *c.code);
        }
        if (c.address) {
            EXPECT_EQ(record->address, *c.address);
        }
        EXPECT_EQ(record->slide, slide);
        EXPECT_LE(record->frames.size(), size_t(crashRecordMaxFrames));
        EXPECT_NE(resolvedFunctions(record->frames, record->slide).find(c.function), std::string::npos)
            << resolvedFunctions(record->frames, record->slide);
    }
}

TEST(CrashSignals, NamesSignalsByThisSystemsNumbers) {
    EXPECT_STREQ(crashSignalName(7), "SIGBUS");
    EXPECT_STREQ(crashSignalName(11), "SIGSEGV");
    EXPECT_STREQ(crashSignalName(4), "SIGILL");
    EXPECT_STREQ(crashSignalName(5), "SIGTRAP");
    EXPECT_STREQ(crashSignalName(6), "SIGABRT");
    EXPECT_STREQ(crashSignalName(8), "SIGFPE");
    EXPECT_STREQ(crashSignalName(10), "SIGNAL");
    EXPECT_STREQ(crashSignalName(15), "SIGNAL");
}

TEST(CrashSignals, PrefixIsCutTo128BytesAndAnEmptyOneWritesNothing) {
    const struct {
        const char* what;
        std::string prefix;
        bool null;
        std::string expected;
    } cases[] = {
        {"300 bytes", std::string(300, 'p'), false, std::string(128, 'p')},
        {"empty", "", false, ""},
        {"null", "", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TemporaryFolder folder;
        const auto log = folder.path() / "log";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int fd = openLog(log);
            if (fd < 0)
                childFailed();
            FerrovelSetCrashLogFD(fd);
            FerrovelSetCrashBuildPrefix(c.null ? nullptr : c.prefix.c_str());
            FerrovelInstallCrashSignalHandlers();
            crashByNullWrite();
            childFailed();
        }
        EXPECT_EQ(waitForChild(child).signal, SIGSEGV);
        // The time's digits run straight into the prefix, or into the process ID without one.
        const std::string text = readAll(log);
        ASSERT_TRUE(parseOneRecord(text));
        EXPECT_TRUE(std::regex_search(text, std::regex("\\[signal\\] ts=[0-9]{10}" + c.expected +
                                                       std::to_string(child) + " sig=SIGSEGV ")))
            << text;
    }
}

TEST(CrashSignals, WithoutALogNothingIsWrittenAndTheSignalStillEndsTheProcess) {
    testsupport::TemporaryFolder folder;
    const auto log = folder.path() / "log";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = openLog(log);
        if (fd < 0)
            childFailed();
        FerrovelSetCrashLogFD(fd);
        FerrovelSetCrashLogFD(-1);
        FerrovelInstallCrashSignalHandlers();
        crashByNullWrite();
        childFailed();
    }
    const ChildEnd end = waitForChild(child);
    EXPECT_TRUE(end.bySignal);
    EXPECT_EQ(end.signal, SIGSEGV);
    EXPECT_EQ(readAll(log), "");
}

TEST(CrashSignals, ASecondFatalSignalDuringARecordEndsTheProcessWithoutASecondRecord) {
    // The child's log is a pipe the parent has filled, so the first handler blocks in its first
    // write; the parent sends SIGBUS once it sees SIGSEGV blocked (the child is in its handler).
    int log[2];
    ASSERT_EQ(::pipe(log), 0);
    ASSERT_EQ(::fcntl(log[1], F_SETFL, O_NONBLOCK), 0);
    const std::string filler(4096, 'x');
    size_t filled = 0;
    for (ssize_t n; (n = ::write(log[1], filler.data(), filler.size())) > 0;)
        filled += size_t(n);
    ASSERT_EQ(::fcntl(log[1], F_SETFL, 0), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(log[0]);
        FerrovelSetCrashLogFD(log[1]);
        FerrovelInstallCrashSignalHandlers();
        crashByNullWrite();
        childFailed();
    }
    ::close(log[1]);
    // In its handler, past taking the handler's flag: SIGSEGV blocked and the thread asleep in the
    // write to the full pipe (SIGSEGV is blocked from the handler's first instruction, before the
    // flag is taken, so the mask alone would let SIGBUS in first on a loaded machine).
    const auto inHandler = [child] {
        const std::string proc = "/proc/" + std::to_string(child);
        bool blocked = false;
        std::ifstream status(proc + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigBlk:", 0) == 0)
                blocked = (std::stoull(line.substr(7), nullptr, 16) >> (SIGSEGV - 1) & 1) != 0;
        if (!blocked)
            return false;
        std::string syscall;
        std::ifstream(proc + "/syscall") >> syscall;
        std::string wchan;
        std::ifstream(proc + "/wchan") >> wchan;
        return syscall == std::to_string(SYS_write) || wchan.find("pipe_write") != std::string::npos;
    };
    if (!testsupport::waitFor(inHandler)) {
        ::kill(child, SIGKILL);
        waitForChild(child);
        FAIL() << "the child never entered its handler";
    }
    ::kill(child, SIGBUS);
    // The second handler ends the process while the first still waits to write: the pipe is read
    // only once the child is gone (a child still writing a second record would wait on it for ever).
    const ChildEnd end = waitForChild(child);
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(log[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, size_t(n));
    ::close(log[0]);
    EXPECT_TRUE(end.bySignal);
    EXPECT_EQ(end.signal, SIGBUS);
    ASSERT_GE(text.size(), filled);
    const std::string written = text.substr(filled);
    size_t records = 0;
    for (size_t at = written.find("[signal]"); at != std::string::npos; at = written.find("[signal]", at + 1))
        ++records;
    EXPECT_LE(records, 1u) << written;
    EXPECT_EQ(written.find("SIGBUS"), std::string::npos) << written;
}
