/*
 * Gives the serving tests control over when work runs and what the store answers, and a record of
 * what happened. An adapter under test submits jobs to an executor, the jobs call the hooked
 * store, and the replies land in the recorder's sink. Each class guards its records with its own
 * mutex and hands out copies, so a test can look at them while other threads carry on. Jobs and
 * gates run with that mutex released, which lets them block or call back in.
 */
#pragma once
// What the serving tests share: an executor that runs jobs only when told, a recorder of replies,
// and a store that forwards to a real one while a test watches, blocks or bends its answers.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Drive/DriveMessage.h"
#include "FerrovelDrive/Serving/DriveServingExecutor.h"
#include "FerrovelDriveMountKit/Store/DriveStore.h"

namespace ferrovel::testing {

// Jobs wait until the test runs them, in the order it picks.
class ManualServingExecutor final : public DriveServingExecutor {
public:
    // Returns false once stopped, and the job is then dropped without being run.
    bool submit(std::function<void()> job) override {
        std::lock_guard lock(mutex_);
        if (stopped_)
            return false;
        jobs_.push_back(std::move(job));
        return true;
    }
    // Jobs still waiting are discarded, not run, so requests behind them get no answer from those
    // jobs.
    void stop() override {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        jobs_.clear();
    }
    size_t pending() const {
        std::lock_guard lock(mutex_);
        return jobs_.size();
    }
    // Runs the job at `index` of those waiting (0 the oldest); false when there is none.
    bool runAt(size_t index) {
        std::function<void()> job;
        {
            std::lock_guard lock(mutex_);
            if (index >= jobs_.size())
                return false;
            // The job is taken out of the queue under the lock but run after the lock is released,
            // since it may submit more work and the mutex is not recursive. With A, B and C
            // waiting, runAt(1) runs B and leaves A and C.
            job = std::move(jobs_[index]);
            jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(index));
        }
        job();
        return true;
    }
    // Runs jobs, oldest first, until none waits (those they submit included).
    void runAll() {
        // Ends when the queue is empty, so a job that submits itself again each time would keep
        // this going for ever.
        while (runAt(0)) {
        }
    }

private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    bool stopped_ = false;
};

// Every reply, in the order it was given; safe from any thread.
class RecordedReplies {
public:
    // The returned function points to this recorder, which must therefore outlive every copy of it
    // and stay at the same address.
    std::function<void(const DriveMessage&)> sink() {
        return [this](const DriveMessage& message) {
            std::lock_guard lock(mutex_);
            messages_.push_back(message);
        };
    }
    // Returns a copy, so the caller can loop over it while other threads add replies.
    std::vector<DriveMessage> all() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    size_t count() const {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }
    // The replies carrying the operation ID.
    std::vector<DriveMessage> forID(uint64_t id) const {
        std::lock_guard lock(mutex_);
        std::vector<DriveMessage> out;
        for (const auto& message : messages_)
            if (message.operationID() && message.operationID()->rawValue == id)
                out.push_back(message);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        messages_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<DriveMessage> messages_;
};

// Forwards every call to `inner`. `gate` runs before each call with the operation's name; the other
// hooks, when set, replace or bend the one answer they name. Calls are recorded by name.
class HookedDriveStore final : public DriveStore {
public:
    explicit HookedDriveStore(std::shared_ptr<DriveStore> inner) : inner_(std::move(inner)) {}

    // The hooks are read without the mutex, so set them while no other thread is calling the
    // store. A gate that throws keeps the call from reaching the inner store, because it runs
    // first.
    std::function<void(const std::string& operation)> gate;
    std::function<DriveCapacity()> capacityHook;
    std::function<DriveHandleID(DriveNodeID, DriveOpenMode)> openHook;
    // Skipped when the open throws, whether the handle was to come from the inner store or from
    // openHook.
    std::function<void(DriveHandleID)> afterOpen;  // runs once the store's open succeeded
    // The data is still written in full: with 8 bytes written and a count of 3 here, the store
    // holds 8 and the caller is told 3.
    std::optional<int64_t> writeCount;             // reported in place of the real count
    std::function<std::vector<std::string>(DriveNodeID)> listXattrHook;
    std::function<Bytes(std::string_view, DriveNodeID)> readXattrHook;

    // `names` lists the recorded calls of all kinds in order, while the other lists have one entry
    // per call of their own kind. The third "read" in `names` thus belongs to the third entry of
    // `readLengths`. The entries are the arguments as they came in, noted even if the call then
    // fails.
    struct Calls {
        std::vector<std::string> names;
        std::vector<DriveOpenMode> openModes;
        std::vector<int64_t> readLengths;
        std::vector<int64_t> enumerateLimits;
        std::vector<size_t> writeSizes;
        std::vector<DriveHandleID> closed;
    };
    Calls calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Includes calls still held at the gate, because the name is noted before the gate runs.
    size_t callCount(const std::string& name) const {
        std::lock_guard lock(mutex_);
        return static_cast<size_t>(std::count(calls_.names.begin(), calls_.names.end(), name));
    }

    // Forwarded without being recorded or passing the gate.
    DriveNodeID root() const override { return inner_->root(); }
    DriveCapacity capacity() override {
        enter("capacity");
        return capacityHook ? capacityHook() : inner_->capacity();
    }
    DriveNodeAttributes attributes(DriveNodeID node) override {
        enter("attributes");
        return inner_->attributes(node);
    }
    DriveNodeAttributes setAttributes(const DriveAttributeUpdate& update, DriveNodeID node) override {
        enter("setAttributes");
        return inner_->setAttributes(update, node);
    }
    DriveDirectoryEntry lookup(std::string_view name, DriveNodeID directory) override {
        enter("lookup");
        return inner_->lookup(name, directory);
    }
    DriveDirectoryPage enumerate(DriveNodeID directory, std::optional<DriveDirectoryCursor> after,
                                 int64_t limit) override {
        enter("enumerate", [&](Calls& c) { c.enumerateLimits.push_back(limit); });
        return inner_->enumerate(directory, after, limit);
    }
    DriveHandleID open(DriveNodeID node, DriveOpenMode mode) override {
        enter("open", [&](Calls& c) { c.openModes.push_back(mode); });
        const DriveHandleID handle = openHook ? openHook(node, mode) : inner_->open(node, mode);
        if (afterOpen)
            afterOpen(handle);
        return handle;
    }
    void close(DriveHandleID handle) override {
        enter("close", [&](Calls& c) { c.closed.push_back(handle); });
        // A handle made up by openHook is unknown to the inner store, so closing it stops here;
        // the close is recorded all the same. What counts is whether the hook is set at the time
        // of the close.
        if (!openHook)
            inner_->close(handle);
    }
    Bytes read(DriveHandleID handle, uint64_t offset, int64_t length) override {
        enter("read", [&](Calls& c) { c.readLengths.push_back(length); });
        return inner_->read(handle, offset, length);
    }
    int64_t write(DriveHandleID handle, uint64_t offset, ByteView data) override {
        enter("write", [&](Calls& c) { c.writeSizes.push_back(data.size()); });
        const int64_t written = inner_->write(handle, offset, data);
        return writeCount ? *writeCount : written;
    }
    DriveDirectoryEntry createFile(std::string_view name, DriveNodeID directory) override {
        enter("createFile");
        return inner_->createFile(name, directory);
    }
    DriveDirectoryEntry createDirectory(std::string_view name, DriveNodeID directory) override {
        enter("createDirectory");
        return inner_->createDirectory(name, directory);
    }
    void remove(std::string_view name, DriveNodeID directory) override {
        enter("remove");
        inner_->remove(name, directory);
    }
    void rename(DriveNodeID sourceDirectory, std::string_view sourceName, DriveNodeID destinationDirectory,
                std::string_view destinationName) override {
        enter("rename");
        inner_->rename(sourceDirectory, sourceName, destinationDirectory, destinationName);
    }
    std::vector<std::string> listExtendedAttributes(DriveNodeID node) override {
        enter("listExtendedAttributes");
        return listXattrHook ? listXattrHook(node) : inner_->listExtendedAttributes(node);
    }
    Bytes extendedAttribute(std::string_view name, DriveNodeID node) override {
        enter("extendedAttribute");
        return readXattrHook ? readXattrHook(name, node) : inner_->extendedAttribute(name, node);
    }
    void setExtendedAttribute(std::string_view name, ByteView data, DriveNodeID node) override {
        enter("setExtendedAttribute");
        inner_->setExtendedAttribute(name, data, node);
    }
    void removeExtendedAttribute(std::string_view name, DriveNodeID node) override {
        enter("removeExtendedAttribute");
        inner_->removeExtendedAttribute(name, node);
    }
    // Lock and unlock go straight to the inner store: they appear in no record and the gate does
    // not hold them.
    void lock(DriveHandleID handle, DriveLockOwner owner, uint64_t offset, uint64_t length,
              bool exclusive) override {
        inner_->lock(handle, owner, offset, length, exclusive);
    }
    void unlock(DriveHandleID handle, DriveLockOwner owner, uint64_t offset, uint64_t length) override {
        inner_->unlock(handle, owner, offset, length);
    }

private:
    // Notes the call, then runs the gate. The name and the argument are added under one lock, so
    // calls from several threads cannot put the lists out of step.
    void enter(const std::string& name, const std::function<void(Calls&)>& note = nullptr) {
        {
            std::lock_guard lock(mutex_);
            calls_.names.push_back(name);
            if (note)
                note(calls_);
        }
        // Runs after the lock is released. A gate that blocks would otherwise hold up every other
        // recorded call, and also the test when it asks for the counts.
        if (gate)
            gate(name);
    }

    std::shared_ptr<DriveStore> inner_;
    mutable std::mutex mutex_;
    Calls calls_;
};

}  // namespace ferrovel::testing
