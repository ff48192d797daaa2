/*
 * Builds the text of drive trace lines and remembers, per share and id, just enough to decide
 * whether a line is due. Mutation, stat and serve lines are plain formatting of their arguments.
 * Sizes and write progress go through two locked tables: a first call makes the entry, later calls
 * compare against it and update it, and an end call erases it. Times come from the caller in
 * nanoseconds and are subtracted from each other, so those for one key must come from one clock.
 */
#include "FerrovelDrive/Client/DriveObservationTrace.h"

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

namespace {

using Key = std::pair<UUID, uint64_t>;

// What was last reported for one node. An empty size means nothing has been reported since
// beginObservation.
struct Observation {
    std::optional<uint64_t> size;
    uint64_t lastEmittedNanos = 0;
};

struct Progress {
    // Sum of the lengths noted so far, silent ones included; a range written twice counts twice.
    uint64_t bytes = 0;
    uint64_t lastEmittedNanos = 0;
    // The offset just past the latest write, where a sequential stream goes on. After a jump back
    // it is lower than the highest offset reached.
    uint64_t lastOffset = 0;
};

constexpr uint64_t sizeIntervalNanos = 2'000'000'000;
constexpr uint64_t progressIntervalNanos = 1'000'000'000;

template <typename Value>
struct Table {
    // Guards entries. observeSize and noteWriteProgress hold it until they return, because they
    // update an entry through a reference that an erase on another thread would leave dangling.
    std::mutex mutex;
    std::map<Key, Value> entries;
};

// Created on first use and kept for the process: every store and adapter shares them.
Table<Observation>& observations() {
    // A function-local static is initialised once, even when two threads make the first call
    // together.
    static Table<Observation> table;
    return table;
}
Table<Progress>& progress() {
    static Table<Progress> table;
    return table;
}

}  // namespace

std::string DriveObservationTrace::sharePrefix(const UUID& share) {
    return share.uuidString().substr(0, 8);
}

std::optional<std::string> DriveObservationTrace::describeMutation(const DriveMessage& message) {
    if (const auto* m = message.as<DriveOpenRequest>()) {
        // An open that does not ask to write changes nothing and gets no line.
        if ((m->mode & DriveOpenModeBits::write) == 0)
            return std::nullopt;
        return fmt::format("open(write) share={} node={}", sharePrefix(m->shareID), m->nodeID);
    }
    if (const auto* m = message.as<DriveWriteRequest>())
        return fmt::format("write share={} handle={} off={} len={}", sharePrefix(m->shareID), m->handleID,
                           m->offset, m->data.size());
    if (const auto* m = message.as<DriveCreateFileRequest>())
        return fmt::format("createFile share={} name={} dir={}", sharePrefix(m->shareID), m->name,
                           m->directoryNodeID);
    if (const auto* m = message.as<DriveCreateDirectoryRequest>())
        return fmt::format("createDirectory share={} name={} dir={}", sharePrefix(m->shareID), m->name,
                           m->directoryNodeID);
    if (const auto* m = message.as<DriveRemoveRequest>())
        return fmt::format("remove share={} name={} dir={}", sharePrefix(m->shareID), m->name,
                           m->directoryNodeID);
    if (const auto* m = message.as<DriveRenameRequest>())
        return fmt::format("rename share={} {}@{} \u2192 {}@{}", sharePrefix(m->shareID), m->sourceName,
                           m->sourceDirectoryNodeID, m->destinationName, m->destinationDirectoryNodeID);
    if (const auto* m = message.as<DriveSetAttributesRequest>()) {
        std::string changed;
        // Puts one space between parts: a size of 10 with a modification date gives [size=10
        // modified], and a request with none of the three gives [].
        const auto add = [&changed](const std::string& part) {
            if (!changed.empty())
                changed += ' ';
            changed += part;
        };
        if (m->size)
            add(fmt::format("size={}", *m->size));
        if (m->creationDate)
            add("created");
        if (m->modificationDate)
            add("modified");
        return fmt::format("setAttributes share={} node={} [{}]", sharePrefix(m->shareID), m->nodeID,
                           changed);
    }
    if (const auto* m = message.as<DriveSetXattrRequest>())
        return fmt::format("setXattr share={} node={} name={} bytes={}", sharePrefix(m->shareID), m->nodeID,
                           m->name, m->value.size());
    if (const auto* m = message.as<DriveRemoveXattrRequest>())
        return fmt::format("removeXattr share={} node={} name={}", sharePrefix(m->shareID), m->nodeID,
                           m->name);
    return std::nullopt;
}

void DriveObservationTrace::beginObservation(const UUID& share, uint64_t id, uint64_t nowNanos) {
    auto& table = observations();
    std::lock_guard lock(table.mutex);
    // Replaces an entry left by an earlier open of the same node, so the next size is reported
    // even if it equals the old one.
    table.entries.insert_or_assign(Key{share, id}, Observation{std::nullopt, nowNanos});
}

std::optional<std::string> DriveObservationTrace::observeSize(const UUID& share, uint64_t id, uint64_t size,
                                                              uint64_t nowNanos) {
    auto& table = observations();
    std::lock_guard lock(table.mutex);
    const auto found = table.entries.find(Key{share, id});
    if (found == table.entries.end())
        return std::nullopt;
    Observation& observation = found->second;
    // An empty optional differs from every value, zero included, so the first size after
    // beginObservation counts as changed.
    const bool unchanged = observation.size == size;
    // After a line at 10 s, the same size at 11.5 s is silent and at 12 s is due again as
    // unchanged. A different size does not wait.
    if (unchanged && nowNanos - observation.lastEmittedNanos < sizeIntervalNanos)
        return std::nullopt;
    observation.size = size;
    observation.lastEmittedNanos = nowNanos;
    return fmt::format("size={}{}", size, unchanged ? " (unchanged)" : "");
}

void DriveObservationTrace::endObservation(const UUID& share, uint64_t id) {
    auto& table = observations();
    std::lock_guard lock(table.mutex);
    table.entries.erase(Key{share, id});
}

std::string DriveObservationTrace::statLine(const std::string& role, const UUID& share, uint64_t node,
                                            const std::string& detail) {
    return fmt::format("{} stat share={} node={} {}", role, sharePrefix(share), node, detail);
}

std::optional<std::string> DriveObservationTrace::noteWriteProgress(const UUID& share, uint64_t id,
                                                                    uint64_t length, uint64_t nowNanos,
                                                                    uint64_t offset) {
    auto& table = progress();
    std::lock_guard lock(table.mutex);
    const auto found = table.entries.find(Key{share, id});
    if (found == table.entries.end()) {
        table.entries.emplace(Key{share, id}, Progress{length, nowNanos, offset + length});
        return fmt::format("first off={} len={}", offset, length);
    }
    Progress& entry = found->second;
    // Writes of 100 bytes at offset 0 (0 s), 100 (0.5 s) and 200 (1 s) give a first line, silence,
    // then off=200 len=100 total=300. Ten bytes at offset 50 right after give RESTART with
    // total=310.
    const uint64_t total = entry.bytes + length;
    const bool followsOn = offset == entry.lastOffset;
    entry.bytes = total;
    entry.lastOffset = offset + length;
    // The total and the offset are already updated here: a silent write must count too, or the one
    // after it would look like a jump.
    if (followsOn && nowNanos - entry.lastEmittedNanos < progressIntervalNanos)
        return std::nullopt;
    entry.lastEmittedNanos = nowNanos;
    if (followsOn)
        return fmt::format("off={} len={} total={}", offset, length, total);
    return fmt::format("RESTART off={} len={} total={}", offset, length, total);
}

std::string DriveObservationTrace::serveWriteLine(const UUID& share, uint64_t handle,
                                                  const std::string& detail) {
    return fmt::format("serve write share={} handle={} {}", sharePrefix(share), handle, detail);
}

void DriveObservationTrace::endWriteProgress(const UUID& share, uint64_t id) {
    // Copied out under the lock so that the log call below runs without it.
    std::optional<Progress> ended;
    {
        auto& table = progress();
        std::lock_guard lock(table.mutex);
        const auto found = table.entries.find(Key{share, id});
        if (found == table.entries.end())
            return;
        ended = found->second;
        table.entries.erase(found);
    }
    // Tested after the erase, so an entry made while tracing was on does not stay behind when
    // tracing is off by the time of the close.
    if (!DebugTrace::isEnabled())
        return;
    DebugTrace::log("drive", [&] {
        return fmt::format("serve write closed share={} handle={} total={} end={}", sharePrefix(share), id,
                           ended->bytes, ended->lastOffset);
    });
}

void DriveObservationTrace::resetForTests() {
    {
        // The inner block releases this lock before the second table's is taken, so the two are
        // not held together.
        auto& table = observations();
        std::lock_guard lock(table.mutex);
        table.entries.clear();
    }
    auto& table = progress();
    std::lock_guard lock(table.mutex);
    table.entries.clear();
}

}  // namespace ferrovel
