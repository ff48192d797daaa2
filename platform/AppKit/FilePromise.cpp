/*
 * Runs the writes of file promises on a serial queue and holds barriers back until the writes
 * before them have ended, with an in-memory promise that feeds it. A write is either posted whole
 * or opened first and finished later; barriers wait for the open ids, while the serial order
 * covers posted work. Cancelling raises a generation number, and writes stamped with an older one
 * are dropped at their turn. Tasks and hooks run with no lock of these classes held, so they may
 * call back in.
 */
#include "platform/AppKit/FilePromise.h"

#include <fstream>
#include <utility>

namespace ferrovel::platform {

FilePromiseError::FilePromiseError(std::string domain, int64_t code, std::optional<std::string> underlying)
    : domain_(std::move(domain)), code_(code), underlying_(std::move(underlying)) {
    // Uses the members because the parameters have been moved from. Domain "D", code 1 and
    // underlying "full" give "D error 1 (full)".
    text_ = domain_ + " error " + std::to_string(code_);
    if (underlying_)
        text_ += " (" + *underlying_ + ")";
}

std::shared_ptr<FilePromiseOperationQueue> FilePromiseOperationQueue::make(
    std::shared_ptr<DispatchQueue> serial) {
    return std::make_shared<FilePromiseOperationQueue>(std::move(serial));
}

void FilePromiseOperationQueue::post(DispatchTask task, uint64_t generation) {
    // The queue lives until its posted work has run, as an operation queue does.
    serial_->async([self = shared_from_this(), generation, task = std::move(task)] {
        {
            // Checked when the turn comes, not when posted, so a cancel in between drops the task;
            // one already past this test is not stopped.
            std::lock_guard guard(self->lock_);
            if (self->generation_ != generation)
                return;
        }
        task();
    });
}

void FilePromiseOperationQueue::addOperation(DispatchTask task) {
    uint64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        generation = generation_;
    }
    post(std::move(task), generation);
}

uint64_t FilePromiseOperationQueue::beginOperation() {
    std::lock_guard guard(lock_);
    const uint64_t id = nextID_++;
    open_.insert(id);
    return id;
}

// The caller holds lock_, so ready tasks are returned, not run. With barriers waiting for {1, 2}
// and {2}, releasing 2 returns the second and leaves the first waiting for 1.
std::vector<DispatchTask> FilePromiseOperationQueue::releaseLocked(uint64_t id) {
    std::vector<DispatchTask> ready;
    for (auto it = barriers_.begin(); it != barriers_.end();) {
        it->waitingFor.erase(id);
        if (it->waitingFor.empty()) {
            ready.push_back(std::move(it->task));
            it = barriers_.erase(it);
        } else {
            ++it;
        }
    }
    return ready;
}

void FilePromiseOperationQueue::finishOperation(uint64_t id, DispatchTask task) {
    uint64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        if (open_.count(id) == 0)
            return;
        generation = generation_;
    }
    serial_->async([self = shared_from_this(), id, generation, task = std::move(task)] {
        bool run = false;
        {
            std::lock_guard guard(self->lock_);
            // Two finishes of one id can both pass the earlier check; the first closes the id
            // below and the second then finds it gone. The id stays open while its task runs, so a
            // barrier added meanwhile still waits.
            run = self->generation_ == generation && self->open_.count(id) != 0;
        }
        if (run)
            task();
        std::vector<DispatchTask> ready;
        {
            std::lock_guard guard(self->lock_);
            if (self->open_.erase(id) != 0)
                ready = self->releaseLocked(id);
        }
        // Barriers go behind the queue's current work, as every barrier does.
        for (auto& barrier : ready)
            self->serial_->async(std::move(barrier));
    });
}

void FilePromiseOperationQueue::addBarrier(DispatchTask task) {
    {
        std::lock_guard guard(lock_);
        if (!open_.empty()) {
            // Takes a copy of the ids open now, so writes begun later do not delay this barrier.
            barriers_.push_back(Barrier{open_, std::move(task)});
            return;
        }
    }
    // Every operation added before it is already on the serial queue ahead of it.
    serial_->async(std::move(task));
}

void FilePromiseOperationQueue::cancelAllOperations() {
    std::vector<DispatchTask> ready;
    {
        std::lock_guard guard(lock_);
        ++generation_;
        // releaseLocked changes only the barriers, so open_ can be walked here and is cleared
        // afterwards.
        for (const uint64_t id : open_) {
            auto released = releaseLocked(id);
            for (auto& task : released)
                ready.push_back(std::move(task));
        }
        open_.clear();
    }
    for (auto& barrier : ready)
        serial_->async(std::move(barrier));
}

std::vector<std::string> InMemoryFilePromise::fileNames() const {
    std::vector<std::string> names;
    for (const auto& file : files_)
        names.push_back(file.name);
    return names;
}

DispatchTask InMemoryFilePromise::writer(const File& file, const std::string& destination, Reader reader) {
    return [file, destination, reader = std::move(reader)] {
        const std::string path = destination + "/" + file.name;
        if (file.failure) {
            reader(path, std::make_exception_ptr(*file.failure));
            return;
        }
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << file.contents;
        // Closing flushes the buffer, so a write that fails only then is still caught by the test
        // below, as is a file that never opened.
        out.close();
        if (!out) {
            reader(path, std::make_exception_ptr(FilePromiseError("InMemoryFilePromise", 1, "write failed")));
            return;
        }
        reader(path, nullptr);
    };
}

void InMemoryFilePromise::receive(const std::string& destination,
                                  const std::shared_ptr<FilePromiseOperationQueue>& queue, Reader reader) {
    std::function<void()> hook;
    std::function<void()> raise;
    {
        std::lock_guard guard(lock_);
        ++receiveCount_;
        // Both are copied before the hook runs, so a setRaise made inside the hook takes effect at
        // the next receive.
        hook = duringReceive_;
        raise = raise_;
    }
    if (hook)
        hook();
    if (raise)
        raise();
    for (const auto& file : files_) {
        if (file.held) {
            // Opened during receive, so a barrier added afterwards waits for the held file too.
            const uint64_t id = queue->beginOperation();
            std::lock_guard guard(lock_);
            held_.push_back(Pending{queue, id, writer(file, destination, reader)});
        } else {
            queue->addOperation(writer(file, destination, reader));
        }
    }
}

void InMemoryFilePromise::setDuringReceive(std::function<void()> hook) {
    std::lock_guard guard(lock_);
    duringReceive_ = std::move(hook);
}

void InMemoryFilePromise::setRaise(std::function<void()> raise) {
    std::lock_guard guard(lock_);
    raise_ = std::move(raise);
}

bool InMemoryFilePromise::releaseHeld() {
    std::vector<Pending> held;
    {
        std::lock_guard guard(lock_);
        held.swap(held_);
    }
    // The swap has emptied the list, so a second call returns false. A write cancelled meanwhile
    // is ignored by its queue, yet the result is still true.
    for (auto& pending : held)
        pending.queue->finishOperation(pending.id, std::move(pending.task));
    return !held.empty();
}

int InMemoryFilePromise::receiveCount() const {
    std::lock_guard guard(lock_);
    return receiveCount_;
}

}  // namespace ferrovel::platform
