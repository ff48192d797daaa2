#pragma once
// The code that runs inside a fatal signal: one crash log descriptor and a short build prefix, kept
// in static storage, and handlers for six fatal signals that append one plain-text record to that
// log (signal, fault address, the main executable's slide and up to 64 raw return addresses) and
// sync it. Everything a handler reaches is async-signal-safe: no allocation, no lock, no formatting
// library.
//
// A record, preceded by an empty line (each record begins with a newline):
//   [signal] ts=<seconds><prefix><pid> sig=<name> code=<si_code> addr=0x<address> slide=0x<slide>
//     0x<return address>            (one line per frame, at most 64; raw, not adjusted by the slide)
//   ---

#include <stddef.h>
#include <stdint.h>

extern "C" {
// Stores the crash log descriptor; -1 switches writing off. The caller keeps owning it.
void FerrovelSetCrashLogFD(int fd);
// Copies the prefix written between the time and the process ID: the bytes up to the first zero
// byte, at most 128. A null or empty prefix writes nothing there.
void FerrovelSetCrashBuildPrefix(const char* prefix);
// Records the main executable's load slide, primes the unwinder, gives the calling thread an
// alternate signal stack and installs the handlers of SIGABRT, SIGSEGV, SIGBUS, SIGTRAP, SIGILL and
// SIGFPE. Called once, early, on the launch thread; a second call installs the same again.
void FerrovelInstallCrashSignalHandlers(void);
// Syncs the crash log when one is set.
void FerrovelFsyncCrashLog(void);
// Writes the bytes to the crash log when one is set, retrying interrupted writes; async-signal-safe.
void FerrovelWriteCrashLog(const char* bytes, size_t length);
}

namespace ferrovel {

// The most bytes of the build prefix a record carries.
inline constexpr size_t crashBuildPrefixCapacity = 128;
// The most return addresses a record carries.
inline constexpr int crashRecordMaxFrames = 64;

// The name a record gives a signal number: SIGILL, SIGTRAP, SIGABRT, SIGFPE, SIGBUS or SIGSEGV by
// this system's numbers, "SIGNAL" for any other.
const char* crashSignalName(int signal) noexcept;

// The load slide of the main executable (the first image the dynamic linker lists): its load
// address, which for a position-independent executable is what its file addresses are moved by.
uint64_t mainExecutableSlide() noexcept;
// The bytes the main executable's loadable segments span from its unmoved address 0: a return
// address minus the slide below this lies in the executable.
uint64_t mainExecutableSpan() noexcept;

}  // namespace ferrovel
