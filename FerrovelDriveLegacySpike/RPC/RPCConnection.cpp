#include "FerrovelDriveLegacySpike/RPC/RPCConnection.h"

#include <algorithm>
#include <atomic>

#include "FerrovelDriveLegacySpike/RPC/RPCError.h"

namespace ferrovel {
namespace {

// A fragment at least this long is read straight into its record with no more than the next header
// behind it; below it the copy out of the read buffer costs less than a read of its own.
constexpr int64_t directReadFragmentBytes = 32'768;
// The most the readiness watch waits to gather of a large fragment before it fires: a few wake-ups
// per megabyte, while the copy out of the socket still runs beside the peer's sending.
constexpr int64_t lowWaterCapBytes = 262'144;
// How long the watch waits for the threshold before it wakes for whatever has arrived.
constexpr uint64_t lowWaterPatienceNanos = 2'000'000;

}  // namespace

RPCRequestSerialisation routedSerialisation(const RPCServices& services, const RPCRequest& request) {
    for (const auto& service : services) {
        if (service->program() == request.program && service->supportedVersions().contains(request.version)) {
            return service->serialisation(request);
        }
    }
    return RPCRequestSerialisation::concurrent();
}

RPCReply routedReply(const RPCServices& services, const RPCRequest& request) {
    bool candidate = false;
    uint32_t low = UINT32_MAX, high = 0;
    for (const auto& service : services) {
        if (service->program() != request.program)
            continue;
        const RPCVersionRange range = service->supportedVersions();
        if (range.contains(request.version))
            return service->reply(request);
        candidate = true;
        low = std::min(low, range.low);
        high = std::max(high, range.high);
    }
    if (!candidate)
        return {request.transactionID, RPCReplyStatus::programUnavailable(), {}};
    return {request.transactionID, RPCReplyStatus::programMismatch(low, high), {}};
}

bool routedRepliesAtOnce(const RPCServices& services, const RPCRequest& request) {
    for (const auto& service : services) {
        if (service->program() == request.program && service->supportedVersions().contains(request.version))
            return service->repliesAtOnce(request);
    }
    return true;  // a program or version mismatch, answered from the header
}

RPCConnection::PreparedRecord RPCConnection::prepare(const RPCServices& services, HeldBytes record) {
    PreparedRecord prepared;
    prepared.bytes = static_cast<int64_t>(record.size());
    auto immediate = [&](RPCReplyStatus status) {
        prepared.kind = PreparedRecord::Kind::immediate;
        prepared.atOnce = true;
        prepared.reply = {*RPCRequest::transactionIDOfRecord(record.view), status, {}};
        return prepared;
    };
    try {
        prepared.request = RPCRequest::decodeCall(record);
        prepared.kind = PreparedRecord::Kind::call;
        prepared.serialisation = routedSerialisation(services, prepared.request);
        prepared.atOnce = routedRepliesAtOnce(services, prepared.request);
        return prepared;
    } catch (const RPCError& e) {
        if (record.size() < 4)
            return prepared;
        switch (e.kind()) {
            case RPCError::Kind::unsupportedRPCVersion:
                return immediate(RPCReplyStatus::rpcVersionMismatch(2, 2));
            case RPCError::Kind::credentialsTooLarge:
            case RPCError::Kind::malformedCredentials:
                return immediate(RPCReplyStatus::authenticationError(RPCAuthStat::badCredentials));
            case RPCError::Kind::unsupportedMessageType:
                return prepared;
            case RPCError::Kind::truncated:
                return immediate(RPCReplyStatus::garbageArguments());
        }
    } catch (...) {
        if (record.size() < 4)
            return prepared;
    }
    return immediate(RPCReplyStatus::garbageArguments());
}

std::shared_ptr<RPCConnection> RPCConnection::make(std::shared_ptr<SocketHandle> socket,
                                                   Environment environment, std::function<void()> onClose) {
    return std::shared_ptr<RPCConnection>(
        new RPCConnection(std::move(socket), std::move(environment), std::move(onClose)));
}

RPCConnection::RPCConnection(std::shared_ptr<SocketHandle> socket, Environment environment,
                             std::function<void()> onClose)
    : socket_(std::move(socket)),
      env_(std::move(environment)),
      budget_(env_.configuration.maximumConcurrentRequestsPerConnection,
              env_.configuration.maximumInFlightRecordBytes),
      ticket_(std::make_shared<ServerInFlightBudget::Ticket>()),
      stream_(env_.configuration.maximumRecordBytes, RPCRecordStream::defaultMaximumRecordsPerChunk),
      onClose_(std::move(onClose)) {}

void RPCConnection::start() {
    if (closed_)
        return;
    armIdleTimer(env_.configuration.idleTimeoutNanos);
    // One watch for the connection's life: a wait made afresh for every read would cost a descriptor,
    // its registration and two extra thread hand-offs per request.
    socket_->startReading([weak = weak_from_this()](bool ready) {
        if (auto self = weak.lock())
            self->onReadable(ready);
    });
}

void RPCConnection::resumeOnQueue(const std::function<void(BudgetResume)>& acquire,
                                  std::function<void(bool)> then) {
    // A budget that admits at once answers inside acquire, on this queue: go on here rather than
    // through another trip round the queue, which costs a thread hand-off on every request. An answer
    // that comes later, from whichever thread released room, is posted to the queue.
    struct Handoff {
        std::atomic<int> stage{0};  // 0: inside acquire, 1: answered inside, 2: acquire returned
        bool admitted = false;
    };
    auto handoff = std::make_shared<Handoff>();
    acquire([handoff, queue = env_.queue, then](bool admitted) {
        handoff->admitted = admitted;
        int inside = 0;
        if (handoff->stage.compare_exchange_strong(inside, 1, std::memory_order_acq_rel))
            return;
        queue->async([then, admitted] { then(admitted); });
    });
    int inside = 0;
    if (!handoff->stage.compare_exchange_strong(inside, 2, std::memory_order_acq_rel)) {
        then(handoff->admitted);
    } else {
        pauseReading();  // nothing more is read until the answer comes round the queue
    }
}

void RPCConnection::readNext() {
    if (closed_ || loopEnded_ || !readingPaused_)
        return;  // the watch fires again by itself while the socket is readable
    readingPaused_ = false;
    socket_->resumeReading();
}

void RPCConnection::pauseReading() {
    if (closed_ || readingPaused_)
        return;
    readingPaused_ = true;
    socket_->pauseReading();
}

void RPCConnection::onReadable(bool ready) {
    if (closed_ || loopEnded_ || readingPaused_)
        return;
    if (!ready)
        return endLoop();
    // One buffer for every read of the connection that is not read into a record's own: headers,
    // and what follows them in the same read. The record stream copies out what it keeps.
    if (readBuffer_.empty())
        readBuffer_.resize(static_cast<size_t>(env_.configuration.receiveChunkBytes));
    const bool hadPartial = stream_.hasPartialRecord();
    std::vector<HeldBytes> records;
    // A read that fills what it was offered without completing a record reads on at once: the rest of
    // a large call is most likely there already, and waiting for the watch again costs a hand-off per
    // read.
    for (bool first = true;; first = false) {
        // The rest of the fragment being read goes straight into its record. Behind a large fragment
        // only a header's worth goes to the buffer, so that the next fragment, likely large too, is
        // read into its record as well rather than copied there; behind a small one, or between
        // records, the whole buffer, which takes many small records in one read.
        // A large fragment's room is made for all of it that has arrived, in one step: a call that is
        // all there is lands in one buffer with no copy, even when no kept buffer is free for it.
        const std::span<uint8_t> room = stream_.fragmentBytesDue() >= directReadFragmentBytes
                                            ? stream_.fragmentRoom(socket_->bytesWaiting())
                                            : stream_.fragmentRoom();
        const size_t scratch =
            stream_.currentFragmentBytes() >= directReadFragmentBytes ? 4 : readBuffer_.size();
        const std::span<uint8_t> parts[] = {room, std::span<uint8_t>(readBuffer_).first(scratch)};
        std::optional<size_t> count = socket_->readInto(parts);
        if (!count)
            return endLoop();
        if (*count == 0) {
            if (first)
                return readNext();
            break;
        }
        const size_t inRoom = std::min(*count, room.size());
        try {
            if (std::optional<HeldBytes> record = stream_.fill(inRoom))
                records.push_back(std::move(*record));
            for (HeldBytes& record : stream_.append(ByteView(readBuffer_.data(), *count - inRoom)))
                records.push_back(std::move(record));
        } catch (const RPCRecordStreamError&) {
            return endLoop();  // framing is lost: close without a reply
        }
        if (!records.empty() || *count < room.size() + scratch)
            break;
    }
    // While a large fragment is on its way the watch waits for the rest of it (up to a cap) instead
    // of firing, with a hand-off to this queue, for every segment that arrives; a header is read as
    // soon as it is there.
    const int64_t due = stream_.fragmentBytesDue();
    const size_t lowWater =
        due >= directReadFragmentBytes ? static_cast<size_t>(std::min(due, lowWaterCapBytes)) : 1;
    if (lowWater != lowWater_)
        setLowWater(lowWater);
    if (!records.empty()) {
        outstanding_ += static_cast<int64_t>(records.size());
        noteActivity();
    } else if (stream_.hasPartialRecord() && !hadPartial) {
        noteActivity();
    }
    for (auto& r : records)
        pending_.push_back(std::move(r));
    processPending();
}

void RPCConnection::setLowWater(size_t bytes) {
    lowWater_ = bytes;
    socket_->wakeForBytes(bytes);
    if (bytes == 1) {
        if (lowWaterTimer_)
            lowWaterTimer_->cancel();
        lowWaterTimer_.reset();
        return;
    }
    // A peer that stops short of the threshold has its bytes read all the same, a moment later:
    // lowering the threshold wakes the watch for what is already there.
    if (!lowWaterTimer_) {
        lowWaterTimer_ = env_.queue->makeTimer(lowWaterPatienceNanos, 0, 0, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->lowWaterTimer_.reset();
                if (!self->closed_ && self->lowWater_ != 1)
                    self->setLowWater(1);
            }
        });
    }
}

void RPCConnection::processPending() {
    if (!pending_.empty() && !ownerConfirmed_ && !closed_) {
        if (env_.ownerStillConnected && !env_.ownerStillConnected())
            return endLoop();
        ownerConfirmed_ = true;
    }
    while (!pending_.empty()) {
        if (closed_)
            return;
        auto record = std::make_shared<PreparedRecord>(prepare(env_.services, std::move(pending_.front())));
        pending_.pop_front();
        if (record->kind == PreparedRecord::Kind::ignore) {
            requestFinished();
            continue;
        }
        // A share free now is taken on the spot; otherwise nothing more is read while the record
        // waits for admission.
        if (budget_.tryAcquire(record->bytes, record->serialisation))
            return onConnectionShare(true, record);
        resumeOnQueue(
            [&](BudgetResume resume) {
                budget_.acquire(record->bytes, record->serialisation, std::move(resume));
            },
            [weak = weak_from_this(), record](bool admitted) {
                if (auto self = weak.lock())
                    self->onConnectionShare(admitted, record);
            });
        return;
    }
    readNext();
}

void RPCConnection::onConnectionShare(bool admitted, std::shared_ptr<PreparedRecord> record) {
    if (!admitted)
        return endLoop();
    if (env_.serverBudget->tryAcquire(ticket_))
        return onServerSlot(true, std::move(record));
    resumeOnQueue([&](BudgetResume resume) { env_.serverBudget->acquire(ticket_, std::move(resume)); },
                  [weak = weak_from_this(), record](bool slot) {
                      if (auto self = weak.lock())
                          self->onServerSlot(slot, record);
                  });
}

void RPCConnection::onServerSlot(bool admitted, std::shared_ptr<PreparedRecord> record) {
    if (!admitted) {
        budget_.release(record->bytes, record->serialisation);
        return endLoop();
    }
    if (record->atOnce) {
        respondAtOnce(record);
    } else if (!runOnWorker(record, [self = shared_from_this(), record] { self->respond(*record); })) {
        return;
    }
    processPending();
}

bool RPCConnection::runOnWorker(std::shared_ptr<PreparedRecord> record, std::function<void()> work) {
    ++runningJobs_;
    const bool submitted = env_.workers->submit([self = shared_from_this(), record, work = std::move(work)] {
        work();
        // Posted before the slot is given back, so a server with no request in flight has no job
        // left to finish but on its queue.
        self->env_.queue->async([self] { self->jobFinished(); });
        self->env_.serverBudget->release();
        self->budget_.release(record->bytes, record->serialisation);
    });
    if (!submitted) {  // the server is stopping
        --runningJobs_;
        env_.serverBudget->release();
        budget_.release(record->bytes, record->serialisation);
        endLoop();
    }
    return submitted;
}

namespace {

// The reply's record as parts for one gathered write, and views of them.
struct FramedReply {
    std::vector<HeldBytes> parts;
    std::vector<ByteView> views;
    explicit FramedReply(RPCReply reply) : parts(std::move(reply).framedParts()) {
        for (const HeldBytes& part : parts)
            views.push_back(part.view);
    }
};

}  // namespace

void RPCConnection::respondAtOnce(const std::shared_ptr<PreparedRecord>& record) {
    std::shared_ptr<FramedReply> framed;
    try {
        framed = std::make_shared<FramedReply>(record->kind == PreparedRecord::Kind::immediate
                                                   ? record->reply
                                                   : routedReply(env_.services, record->request));
    } catch (const std::exception&) {
        framed.reset();
    }
    SocketHandle::SendAttempt attempt{SocketHandle::SendAttempt::Outcome::failed, 0};
    if (framed)
        attempt = socket_->trySend(framed->views);
    using Outcome = SocketHandle::SendAttempt::Outcome;
    if (attempt.outcome == Outcome::busy || attempt.outcome == Outcome::partial) {
        // Another reply is going out or the socket is full: a worker waits for it, off this queue.
        const bool partial = attempt.outcome == Outcome::partial;
        runOnWorker(record, [self = shared_from_this(), framed, partial, written = attempt.written] {
            const std::vector<ByteView> rest = SocketHandle::partsAfter(framed->views, written);
            if (!(partial ? self->socket_->finishSend(rest) : self->socket_->send(rest)))
                self->closeLater();
        });
        return;
    }
    env_.serverBudget->release();
    budget_.release(record->bytes, record->serialisation);
    requestFinished();
    if (attempt.outcome == Outcome::failed)
        close();  // a reply that cannot be encoded or sent ends the connection
}

void RPCConnection::respond(const PreparedRecord& record) {
    bool sent = false;
    try {
        // The reply's parts go out as they are: a large payload is not copied into one record buffer.
        const FramedReply framed(record.kind == PreparedRecord::Kind::immediate
                                     ? record.reply
                                     : routedReply(env_.services, record.request));
        sent = socket_->send(framed.views);
    } catch (const std::exception&) {
        sent = false;  // a reply that cannot be encoded or framed ends the connection
    }
    if (!sent)
        closeLater();
}

void RPCConnection::closeLater() {
    env_.queue->async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->close();
    });
}

void RPCConnection::jobFinished() {
    --runningJobs_;
    requestFinished();
    if (loopEnded_ && runningJobs_ == 0)
        close();
}

void RPCConnection::endLoop() {
    pauseReading();  // the watch would fire again and again at the stream's end
    loopEnded_ = true;
    pending_.clear();
    if (runningJobs_ == 0)
        close();
}

void RPCConnection::armIdleTimer(uint64_t nanos) {
    if (closed_)
        return;
    const uint64_t now = env_.clock->uptimeNanos();
    idleDeadline_ = nanos > UINT64_MAX - now ? UINT64_MAX : now + nanos;
    if (idleTimer_ && timerDue_ <= idleDeadline_)
        return;
    if (idleTimer_)
        idleTimer_->cancel();
    timerDue_ = idleDeadline_;
    idleTimer_ = env_.queue->makeTimer(nanos, 0, 0, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->onIdleTimer();
    });
}

void RPCConnection::onIdleTimer() {
    if (closed_)
        return;
    const uint64_t now = env_.clock->uptimeNanos();
    if (now >= idleDeadline_)
        return close();
    timerDue_ = idleDeadline_;
    idleTimer_ = env_.queue->makeTimer(idleDeadline_ - now, 0, 0, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->onIdleTimer();
    });
}

void RPCConnection::armByState() {
    if (outstanding_ > 0) {
        armIdleTimer(env_.configuration.effectiveDispatchTimeoutNanos());
    } else if (stream_.hasPartialRecord()) {
        armIdleTimer(env_.configuration.idleTimeoutNanos);
    } else {
        armIdleTimer(env_.configuration.keepAliveTimeoutNanos);
    }
}

void RPCConnection::noteActivity() {
    if (closed_)
        return;
    armByState();
}

void RPCConnection::requestFinished() {
    if (outstanding_ > 0)
        --outstanding_;
    if (closed_)
        return;
    armByState();
}

void RPCConnection::close() {
    if (closed_)
        return;
    closed_ = true;
    loopEnded_ = true;
    pending_.clear();
    if (idleTimer_) {
        idleTimer_->cancel();
        idleTimer_.reset();
    }
    if (lowWaterTimer_) {
        lowWaterTimer_->cancel();
        lowWaterTimer_.reset();
    }
    socket_->close();
    budget_.drain();
    env_.serverBudget->retire(ticket_);
    auto onClose = std::move(onClose_);
    onClose_ = nullptr;
    if (onClose)
        onClose();
}

}  // namespace ferrovel
