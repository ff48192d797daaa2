/*
 * Wraps listening and connected sockets so that each descriptor is closed once, normally after the
 * dispatch sources watching it have let go. The listener accepts on a queue, takes an admission
 * slot for each socket and passes the descriptor on. The handle reads what is there, reports
 * readiness through sources and lets one writer at a time use the socket. Writers queue by ticket:
 * nextWriter_ hands out numbers, servingWriter_ names the one whose turn it is, and equal values
 * mean the write side is free.
 */
#include "FerrovelDriveLegacySpike/RPC/SocketHandle.h"

#include <algorithm>
#include <cerrno>

#include "FerrovelDriveLegacySpike/RPC/RPCServerError.h"
#include "platform/Network/LoopbackSockets.h"

namespace ferrovel {

std::shared_ptr<LoopbackListener> LoopbackListener::bind(
    bool ipv6, uint16_t port, int backlog, std::shared_ptr<platform::DispatchSourceFactory> sources) {
    platform::LoopbackBinding binding = platform::bindLoopbackListener(ipv6, port, backlog);
    if (binding.descriptor < 0)
        throw RPCServerError::listenerFailed(binding.failure);
    return std::shared_ptr<LoopbackListener>(
        new LoopbackListener(binding.descriptor, binding.port, binding.endpoint, std::move(sources)));
}

LoopbackListener::LoopbackListener(int descriptor, uint16_t port, platform::NetworkEndpoint endpoint,
                                   std::shared_ptr<platform::DispatchSourceFactory> sources)
    : descriptor_(descriptor), port_(port), endpoint_(std::move(endpoint)), sources_(std::move(sources)) {}

// Covers a listener dropped without cancel; closeDescriptor does nothing if the socket was closed
// before.
LoopbackListener::~LoopbackListener() {
    closeDescriptor();
}

void LoopbackListener::startAccepting(std::shared_ptr<platform::DispatchQueue> queue,
                                      std::shared_ptr<ConnectionAdmission> admission,
                                      std::function<void(int)> handler) {
    std::shared_ptr<platform::DispatchSource> source;
    {
        std::lock_guard lock(mutex_);
        // Accepting starts at most once, and not after cancel. The source is stored under the same
        // lock, so a later cancel finds it.
        if (cancelled_ || source_)
            return;
        source_ = source = sources_->makeReadSource(descriptor_, queue);
    }
    const int listening = descriptor_;
    source->setEventHandler([listening, admission, handler] {
        // The bound keeps a burst of clients from holding the queue; connections still pending
        // raise another event.
        for (int i = 0; i < acceptsPerEvent; ++i) {
            const int accepted = platform::acceptConnection(listening);
            if (accepted < 0)
                return;  // more pending connections raise the event again
            // The slot is taken before the handler runs, so the handler receives the descriptor
            // together with the duty to release the slot. Over the limit, the socket is accepted
            // and closed at once, which clears it from the backlog.
            if (admission->tryAdmit()) {
                // Each reply goes out as it is written: a small one held back for the acknowledgement
                // of the last would wait on the client's delayed ACK.
                platform::sendWithoutDelay(accepted);
                handler(accepted);
            } else {
                platform::closeDescriptor(accepted);
            }
        }
    });
    // Weak, because a listener that is already gone has closed its descriptor in its destructor.
    source->setCancelHandler([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->closeDescriptor();
    });
    source->resume();
}

// Reached from cancel, the cancel handler and the destructor. descriptorClosed_ lets one caller
// through, since a second close could hit a reused descriptor number. socketClosed_ is set only
// after the real close, so that waitUntilClosed does not report the port free too early.
void LoopbackListener::closeDescriptor() {
    {
        std::lock_guard lock(mutex_);
        if (descriptorClosed_)
            return;
        descriptorClosed_ = true;
    }
    platform::closeDescriptor(descriptor_);
    {
        std::lock_guard lock(mutex_);
        socketClosed_ = true;
    }
    closed_.notify_all();
}

bool LoopbackListener::waitUntilClosed(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return closed_.wait_for(lock, bound, [&] { return socketClosed_; });
}

// Without a source nothing watches the descriptor and it can be closed here; with one, closing
// waits for the cancel handler.
void LoopbackListener::cancel() {
    std::shared_ptr<platform::DispatchSource> source;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_)
            return;
        cancelled_ = true;
        source = std::move(source_);
    }
    if (source) {
        source->cancel();  // its cancel handler closes the descriptor
    } else {
        closeDescriptor();
    }
}

std::shared_ptr<SocketHandle> SocketHandle::make(int descriptor,
                                                 std::shared_ptr<platform::DispatchQueue> queue,
                                                 std::shared_ptr<platform::DispatchSourceFactory> sources) {
    return std::shared_ptr<SocketHandle>(new SocketHandle(descriptor, std::move(queue), std::move(sources)));
}

SocketHandle::SocketHandle(int descriptor, std::shared_ptr<platform::DispatchQueue> queue,
                           std::shared_ptr<platform::DispatchSourceFactory> sources)
    : descriptor_(descriptor), queue_(std::move(queue)), sources_(std::move(sources)) {}

SocketHandle::~SocketHandle() {
    if (!descriptorClosed_)
        platform::closeDescriptor(descriptor_);
}

bool SocketHandle::isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// An empty result means nothing has arrived yet, while nullopt means the stream has ended, the
// handle is closed or maxBytes is below 1. Callers must keep the two apart.
std::optional<Bytes> SocketHandle::read(int64_t maxBytes) {
    if (maxBytes < 1 || isClosed())
        return std::nullopt;
    platform::SocketRead r = platform::readSocket(descriptor_, static_cast<size_t>(maxBytes));
    switch (r.kind) {
        case platform::SocketRead::Kind::data:
            return std::move(r.bytes);
        case platform::SocketRead::Kind::wouldBlock:
            return Bytes{};
        case platform::SocketRead::Kind::ended:
            return std::nullopt;
    }
    return std::nullopt;
}

// Makes the same distinction with a count: 0 is nothing yet and nullopt is the end. A list with no
// room in it also gives nullopt, since a read of zero bytes could not be told from the end.
std::optional<size_t> SocketHandle::readInto(std::span<const std::span<uint8_t>> parts) {
    if (isClosed() || std::all_of(parts.begin(), parts.end(), [](const auto& p) { return p.empty(); }))
        return std::nullopt;
    const platform::SocketReadInto r = platform::readSocketInto(descriptor_, parts);
    switch (r.kind) {
        case platform::SocketRead::Kind::data:
            return r.count;
        case platform::SocketRead::Kind::wouldBlock:
            return size_t{0};
        case platform::SocketRead::Kind::ended:
            return std::nullopt;
    }
    return std::nullopt;
}

size_t SocketHandle::bytesWaiting() const {
    return isClosed() ? 0 : platform::socketBytesWaiting(descriptor_);
}

// Waits for one readiness event and answers on the queue: true when ready, false when the handle
// is or becomes closed. waits_ keeps the source alive, and the descriptor open, until the cancel
// handler has run.
void SocketHandle::waitAsync(bool readable, std::function<void(bool)> done) {
    std::shared_ptr<platform::DispatchSource> source;
    uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            source = readable ? sources_->makeReadSource(descriptor_, queue_)
                              : sources_->makeWriteSource(descriptor_, queue_);
            id = ++nextWait_;
            waits_[id] = source;
        }
    }
    if (!source) {
        // Answered through the queue here too, so done does not run inside the caller's own call.
        queue_->async([done] { done(false); });
        return;
    }
    auto answered = std::make_shared<bool>(false);  // touched only on the queue
    // The source owns this handler, so a strong reference would keep it alive through itself.
    std::weak_ptr<platform::DispatchSource> weakSource = source;
    source->setEventHandler([answered, done, weakSource] {
        if (auto s = weakSource.lock())
            s->cancel();  // a readiness event is consumed by cancelling
        if (!*answered) {
            *answered = true;
            done(true);
        }
    });
    source->setCancelHandler([answered, done, id, weak = weak_from_this()] {
        if (!*answered) {
            *answered = true;
            done(false);
        }
        // Runs after a normal event as well as after close; if close was waiting for this source,
        // the descriptor may now be closed.
        if (auto self = weak.lock()) {
            {
                std::lock_guard lock(self->mutex_);
                self->waits_.erase(id);
            }
            self->closeDescriptorIfDrained();
        }
    });
    source->resume();
}

// Blocks the calling thread. The answer comes from the queue, so calling this on the queue would
// wait forever.
bool SocketHandle::wait(bool readable) {
    auto shot = std::make_shared<OneShot<bool>>();
    waitAsync(readable, [shot](bool ready) { shot->settle(ready); });
    return shot->wait();
}

// Reports true for each read event and false once when reading ends. Unlike waitAsync the source
// survives its events; a second call while one is set does nothing, and its handler is not called.
void SocketHandle::startReading(std::function<void(bool)> handler) {
    std::shared_ptr<platform::DispatchSource> source;
    uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (reading_)
            return;
        if (!closed_) {
            reading_ = source = sources_->makeReadSource(descriptor_, queue_);
            id = ++nextWait_;
            // Listed with the single waits, so that close cancels it and keeps the descriptor open
            // until its cancel handler has run.
            waits_[id] = source;
        }
    }
    if (!source) {
        queue_->async([handler] { handler(false); });
        return;
    }
    source->setEventHandler([handler] { handler(true); });
    // Every event is a read, which never waits: run it where the event is seen when the queue is free.
    source->handleOnWatchingThreadWhenIdle();
    source->setCancelHandler([handler, id, weak = weak_from_this()] {
        handler(false);
        if (auto self = weak.lock()) {
            {
                std::lock_guard lock(self->mutex_);
                self->waits_.erase(id);
            }
            self->closeDescriptorIfDrained();
        }
    });
    source->resume();
}

// Has no effect before startReading. The source is copied out so that it is suspended without the
// lock.
void SocketHandle::pauseReading() {
    std::shared_ptr<platform::DispatchSource> source;
    {
        std::lock_guard lock(mutex_);
        source = reading_;
    }
    if (source)
        source->suspend();
}

void SocketHandle::resumeReading() {
    std::shared_ptr<platform::DispatchSource> source;
    {
        std::lock_guard lock(mutex_);
        source = reading_;
    }
    if (source)
        source->resume();
}

void SocketHandle::wakeForBytes(size_t bytes) {
    if (isClosed())
        return;
    platform::wakeReaderAt(descriptor_, bytes);
}

namespace {

// One write of the parts, gathered when there are several.
platform::SocketWrite writeParts(int descriptor, const std::vector<ByteView>& parts) {
    if (parts.size() == 1)
        return platform::writeSocket(descriptor, parts.front());
    return platform::writeSocket(descriptor, std::span<const ByteView>(parts));
}

}  // namespace

// Gives the parts left after count bytes. For parts of 4, 10 and 6 bytes and a count of 7, the
// first is dropped, the second keeps its last 7 bytes and the third stays whole. A count of 0 only
// removes empty parts. The views still point at the caller's bytes.
std::vector<ByteView> SocketHandle::partsAfter(std::span<const ByteView> parts, size_t count) {
    std::vector<ByteView> rest;
    for (ByteView part : parts) {
        if (count >= part.size()) {
            count -= part.size();
            continue;
        }
        rest.push_back(part.subspan(count));
        count = 0;
    }
    return rest;
}

SocketHandle::SendAttempt SocketHandle::trySend(ByteView bytes) {
    return trySend(std::span<const ByteView>(&bytes, 1));
}

// Writes what the socket takes now, without waiting for room or for another writer. After partial
// the caller still holds the write side and must call finishSend with the remainder, or later
// senders wait until close. Other outcomes leave no turn held.
SocketHandle::SendAttempt SocketHandle::trySend(std::span<const ByteView> parts) {
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return {SendAttempt::Outcome::failed, 0};
        // Unequal counters mean that someone is writing or queued, and writing now would mix two
        // messages.
        if (servingWriter_ != nextWriter_)
            return {SendAttempt::Outcome::busy, 0};
        ++nextWriter_;  // this caller now holds the write side
    }
    size_t written = 0;
    std::vector<ByteView> rest = partsAfter(parts, 0);
    while (!rest.empty()) {
        const platform::SocketWrite w = writeParts(descriptor_, rest);
        if (w.written > 0) {
            written += static_cast<size_t>(w.written);
            rest = partsAfter(rest, static_cast<size_t>(w.written));
        } else if (w.errorNumber == EINTR) {
            continue;
        } else if (w.errorNumber == EAGAIN || w.errorNumber == EWOULDBLOCK) {
            // If 60 of 100 bytes went out, the turn is kept so that no other message lands in the
            // middle. With nothing written the turn is given back and the caller may retry the
            // whole message.
            if (written > 0)
                return {SendAttempt::Outcome::partial, written};
            endTurn();
            return {SendAttempt::Outcome::busy, 0};
        } else {
            endTurn();
            return {SendAttempt::Outcome::failed, written};
        }
    }
    endTurn();
    return {SendAttempt::Outcome::sent, written};
}

bool SocketHandle::finishSend(ByteView rest) {
    return finishSend(std::span<const ByteView>(&rest, 1));
}

// Valid only after a partial trySend, whose turn it ends even if the write fails. It can block, so
// it must not run on the queue.
bool SocketHandle::finishSend(std::span<const ByteView> rest) {
    const bool sent = writeAll(partsAfter(rest, 0));
    endTurn();
    return sent;
}

void SocketHandle::endTurn() {
    {
        std::lock_guard lock(mutex_);
        ++servingWriter_;
    }
    // Wakes all waiters because each waits for its own ticket; waking one could pick a thread
    // whose turn has not come.
    writeTurn_.notify_all();
}

// Needs the write turn held by the caller. Waits for room whenever the socket is full, and gives
// up when the handle closes.
bool SocketHandle::writeAll(std::vector<ByteView> parts) {
    while (!parts.empty()) {
        if (isClosed())
            return false;
        const platform::SocketWrite w = writeParts(descriptor_, parts);
        if (w.written > 0) {
            parts = partsAfter(parts, static_cast<size_t>(w.written));
        } else if (w.errorNumber == EINTR) {
            continue;
        } else if (w.errorNumber == EAGAIN || w.errorNumber == EWOULDBLOCK) {
            if (!wait(false))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

bool SocketHandle::send(ByteView bytes) {
    return send(std::span<const ByteView>(&bytes, 1));
}

bool SocketHandle::send(std::span<const ByteView> parts) {
    uint64_t ticket;
    {
        std::unique_lock lock(mutex_);
        if (closed_)
            return false;
        // Tickets serve senders in the order they arrive: with ticket 3 taken while 1 is being
        // served, this call waits for two turns to end.
        ticket = nextWriter_++;
        writeTurn_.wait(lock, [&] { return closed_ || servingWriter_ == ticket; });
        if (closed_) {
            // Counts this ticket as served, although nothing was written.
            ++servingWriter_;
            writeTurn_.notify_all();
            return false;
        }
    }
    const bool sent = writeAll(partsAfter(parts, 0));
    endTurn();
    return sent;
}

// closed_ is set first, so no new wait can be added. Shutting the socket down ends traffic while
// the descriptor stays open, because a source still watching it must not see its number reused by
// another socket.
void SocketHandle::close() {
    std::map<uint64_t, std::shared_ptr<platform::DispatchSource>> taken;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
        closed_ = true;
        taken = waits_;  // each leaves the table from its cancel handler
    }
    writeTurn_.notify_all();  // queued writers find the socket closed
    platform::shutdownSocket(descriptor_);
    if (taken.empty()) {
        closeDescriptorIfDrained();
    } else {
        // Cancelled without the lock, which the cancel handlers take to remove their entries.
        for (auto& [id, source] : taken)
            source->cancel();  // their cancel handlers close it once drained
    }
}

// Called by close and by each finishing source. With a read source and a write wait open, the
// first cancel handler still finds one entry and returns; the second finds none and closes the
// descriptor.
void SocketHandle::closeDescriptorIfDrained() {
    {
        std::lock_guard lock(mutex_);
        if (!closed_ || !waits_.empty() || descriptorClosed_)
            return;
        descriptorClosed_ = true;
    }
    platform::closeDescriptor(descriptor_);
}

}  // namespace ferrovel
