#pragma once
// The drive's account of file-changing traffic while the debug trace is on: which mutating requests a
// Mac sends, which sizes either side sees for files open for writing, and how writes progress through
// a handle. Keeps the lines short by reporting a size only when it moves (or every 2 s) and a write
// stream at its start, when it jumps, and at most once a second while it runs on.
//
// Diagnostics only: nothing here changes the traffic. Its two tables are process-wide, each behind
// its own lock; callers test DebugTrace::isEnabled() before calling anything but the two end
// operations, which they call on every close.

#include <cstdint>
#include <optional>
#include <string>

#include "FerrovelCore/Drive/DriveMessage.h"
#include "FerrovelCore/Support/UUID.h"

namespace ferrovel {

struct DriveObservationTrace {
    // A line for a request that changes the share (an open for writing included); none otherwise.
    static std::optional<std::string> describeMutation(const DriveMessage& message);

    // Starts watching a node's size (callers do so when it is opened for writing).
    static void beginObservation(const UUID& share, uint64_t id, uint64_t nowNanos);
    // "size=N" when the size is new or changed, "size=N (unchanged)" once 2 s have passed; none
    // otherwise, and always none for a node whose observation was not begun.
    static std::optional<std::string> observeSize(const UUID& share, uint64_t id, uint64_t size,
                                                  uint64_t nowNanos);
    static void endObservation(const UUID& share, uint64_t id);
    // "<role> stat share=<prefix> node=<node> <detail>"; roles "serve", "client", "client-local".
    static std::string statLine(const std::string& role, const UUID& share, uint64_t node,
                                const std::string& detail);

    // Notes `length` bytes written at `offset` through a handle: "first ...", "off=... total=..." at
    // most once a second, "RESTART ..." when the stream jumps; none while it runs on within the second.
    static std::optional<std::string> noteWriteProgress(const UUID& share, uint64_t id, uint64_t length,
                                                        uint64_t nowNanos, uint64_t offset);
    // "serve write share=<prefix> handle=<handle> <detail>".
    static std::string serveWriteLine(const UUID& share, uint64_t handle, const std::string& detail);
    // Forgets the handle's progress and, while tracing is on, traces its closing line.
    static void endWriteProgress(const UUID& share, uint64_t id);

    // The first 8 characters of the share's upper-case UUID form.
    static std::string sharePrefix(const UUID& share);

    // Empties both tables.
    static void resetForTests();
};

}  // namespace ferrovel
