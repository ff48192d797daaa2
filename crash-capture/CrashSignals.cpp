#include "crash-capture/CrashSignals.h"

#include <errno.h>
#include <execinfo.h>
#include <link.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "crash-capture/CrashCapture.h"

namespace {

// Set on the launch thread before any handler can run; the handler only reads them.
int crashLogFD = -1;
char buildPrefix[ferrovel::crashBuildPrefixCapacity];
uint64_t buildPrefixLength = 0;
uint64_t imageSlide = 0;
// Taken by an atomic exchange when a handler starts, released by a plain store when it ends.
std::atomic<int> inHandler{0};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int handledSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGTRAP, SIGILL, SIGFPE};

// Writes every byte, retrying an interrupted write; stops silently on any other failure.
void writeBytes(const char* bytes, size_t length) {
    const int fd = crashLogFD;
    if (bytes == nullptr || length == 0 || fd < 0)
        return;
    while (length > 0) {
        const ssize_t written = ::write(fd, bytes, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (written == 0)
            return;
        bytes += written;
        length -= static_cast<size_t>(written);
    }
}

template <size_t N>
void writeText(const char (&text)[N]) {
    writeBytes(text, N - 1);
}

void writeText(const char* text) {
    size_t length = 0;
    while (text[length] != '\0')
        ++length;
    writeBytes(text, length);
}

// Digits built backwards in a stack buffer: 20 decimal digits hold any 64-bit value.
void writeDecimal(uint64_t value) {
    char digits[20];
    size_t at = sizeof digits;
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    writeBytes(digits + at, sizeof digits - at);
}

void writeHex(uint64_t value) {
    static constexpr char hex[] = "0123456789abcdef";
    char digits[16];
    size_t at = sizeof digits;
    do {
        digits[--at] = hex[value & 0xF];
        value >>= 4;
    } while (value != 0);
    writeBytes(digits + at, sizeof digits - at);
}

void restoreDefaultAction(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(signal, &action, nullptr);
}

// A signal that another process (or this one, through kill, raise or abort) sent rather than an
// instruction raised: returning would not bring it back, so it is sent again. It stays blocked
// until the handler returns and then takes the default action, as a fault does when its instruction
// runs again.
void endBySentSignal(int signal, const siginfo_t* info) {
    if (info != nullptr && info->si_code <= 0)
        ::raise(signal);
}

void crashHandler(int signal, siginfo_t* info, void*) {
    const int savedErrno = errno;
    if (inHandler.exchange(1) == 1) {
        // Another record is being written: this one is not, and the process ends.
        restoreDefaultAction(signal);
        endBySentSignal(signal, info);
        errno = savedErrno;
        return;
    }
    restoreDefaultAction(signal);

    writeText("\n[signal] ts=");
    const time_t now = ::time(nullptr);
    writeDecimal(now > 0 ? static_cast<uint64_t>(now) : 0);
    writeBytes(buildPrefix, static_cast<size_t>(buildPrefixLength));
    writeDecimal(static_cast<uint64_t>(::getpid()));
    writeText(" sig=");
    writeText(ferrovel::crashSignalName(signal));
    if (info != nullptr) {
        writeText(" code=");
        writeDecimal(static_cast<uint32_t>(info->si_code));
        writeText(" addr=0x");
        writeHex(reinterpret_cast<uintptr_t>(info->si_addr));
    }
    writeText(" slide=0x");
    writeHex(imageSlide);
    writeText("\n");
    if (crashLogFD >= 0) {
        // On the handler's stack, which is the alternate stack after an overflow.
        void* frames[ferrovel::crashRecordMaxFrames];
        const int count = ::backtrace(frames, ferrovel::crashRecordMaxFrames);
        for (int i = 0; i < count; ++i) {
            writeText("  0x");
            writeHex(reinterpret_cast<uintptr_t>(frames[i]));
            writeText("\n");
        }
    }
    writeText("---\n");
    FerrovelFsyncCrashLog();
    inHandler.store(0);
    endBySentSignal(signal, info);
    errno = savedErrno;
}

struct ImageExtent {
    uint64_t slide = 0;
    uint64_t span = 0;
};

int firstImage(struct dl_phdr_info* info, size_t, void* data) {
    auto* extent = static_cast<ImageExtent*>(data);
    extent->slide = info->dlpi_addr;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const auto& header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD && header.p_vaddr + header.p_memsz > extent->span)
            extent->span = header.p_vaddr + header.p_memsz;
    }
    return 1;  // the first entry is the main executable
}

ImageExtent mainImage() {
    ImageExtent extent;
    dl_iterate_phdr(firstImage, &extent);
    return extent;
}

}  // namespace

namespace ferrovel {

const char* crashSignalName(int signal) noexcept {
    switch (signal) {
        case SIGILL:
            return "SIGILL";
        case SIGTRAP:
            return "SIGTRAP";
        case SIGABRT:
            return "SIGABRT";
        case SIGFPE:
            return "SIGFPE";
        case SIGBUS:
            return "SIGBUS";
        case SIGSEGV:
            return "SIGSEGV";
        default:
            return "SIGNAL";
    }
}

uint64_t mainExecutableSlide() noexcept {
    return mainImage().slide;
}

uint64_t mainExecutableSpan() noexcept {
    return mainImage().span;
}

}  // namespace ferrovel

extern "C" void FerrovelSetCrashLogFD(int fd) {
    crashLogFD = fd;
}

extern "C" void FerrovelSetCrashBuildPrefix(const char* prefix) {
    size_t length = 0;
    if (prefix != nullptr)
        while (length < ferrovel::crashBuildPrefixCapacity && prefix[length] != '\0') {
            buildPrefix[length] = prefix[length];
            ++length;
        }
    buildPrefixLength = length;
}

extern "C" void FerrovelInstallCrashSignalHandlers(void) {
    imageSlide = ferrovel::mainExecutableSlide();
    // The first call of backtrace loads the unwinder, which allocates: done here, not in a handler.
    void* primer[1];
    ::backtrace(primer, 1);
    FerrovelInstallCrashAltStackOnCurrentThread();
    for (const int signal : handledSignals) {
        struct sigaction action {};
        action.sa_sigaction = crashHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
        ::sigaction(signal, &action, nullptr);
    }
}

extern "C" void FerrovelWriteCrashLog(const char* bytes, size_t length) {
    writeBytes(bytes, length);
}

void FerrovelFsyncCrashLog(void) {
    const int fd = crashLogFD;
    if (fd >= 0)
        ::fsync(fd);
}
