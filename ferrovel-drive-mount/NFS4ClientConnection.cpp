/*
 * Carries NFSv4 COMPOUND calls from many threads over one socket. send gives each call a
 * transaction ID, registers it in calls_ and either writes it itself or leaves it in unsent_ for
 * run, the I/O thread. run connects when there is something to send, writes what is queued, reads
 * replies and marks their calls answered; collect sleeps until its calls are marked, takes them
 * out of calls_ and unwraps the RPC replies. lock_ guards all of this shared state and is let go
 * around socket work, during which writing_ reserves the sending side for one thread.
 */
#include "ferrovel-drive-mount/NFS4ClientConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <utility>

#include "FerrovelDriveLegacySpike/NFS4/NFS4Protocol.h"
#include "FerrovelDriveLegacySpike/RPC/RPCRecordStream.h"
#include "FerrovelDriveLegacySpike/XDR/XDRDecoder.h"
#include "FerrovelDriveLegacySpike/XDR/XDREncoder.h"

namespace ferrovel::drivemount {

namespace {

// A reply carries at most the server's own reply limit; a little room for the RPC header.
constexpr int64_t maximumReplyBytes = NFS4Limits::replyBytes + 4'096;

// The most pieces a caller writes itself in one gathered write.
constexpr size_t directPieces = 64;

[[noreturn]] void fail(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// The AUTH_SYS credentials of this process's user.
Bytes systemCredentials() {
    // The constructor calls this once, so a later change of the process's user or group does not
    // reach the calls.
    XDREncoder credentials;
    credentials.append(uint32_t{0});  // stamp
    credentials.appendString("localhost");
    credentials.append(static_cast<uint32_t>(::getuid()));
    credentials.append(static_cast<uint32_t>(::getgid()));
    credentials.append(uint32_t{0});  // no auxiliary groups
    return credentials.take();
}

// The call's record mark and RPC header; the arguments (of at most maximumCallBytes) follow it on the
// wire as they are.
constexpr size_t maximumCallBytes = 64u << 20;
Bytes callHeader(uint32_t transaction, const Bytes& credentials, size_t argumentBytes) {
    XDREncoder e(static_cast<int64_t>(credentials.size()) + 64);
    e.append(uint32_t{0});  // the record mark, set below
    e.append(transaction);
    e.append(uint32_t{0});  // CALL
    e.append(uint32_t{2});  // RPC version
    e.append(NFS4Program::number);
    e.append(NFS4Program::version);
    e.append(NFS4Program::procedureCompound);
    e.append(uint32_t{1});  // AUTH_SYS
    e.appendOpaque(credentials);
    e.append(uint32_t{0});  // verifier: AUTH_NONE, empty
    e.append(uint32_t{0});
    Bytes header = e.take();
    // The mark does not count its own 4 bytes. XDR pads "localhost" to 12 bytes, so the
    // credentials take 32 and the header 76; with 128 bytes of arguments the length is 76 - 4 +
    // 128 = 200.
    const uint64_t length = header.size() - 4 + argumentBytes;
    // The top bit says this is the record's last fragment, and the low 31 bits hold its length:
    // 200 gives 0x800000c8, sent as 80 00 00 c8. send's limit on a call's size keeps the length
    // clear of the top bit.
    const uint32_t mark = 0x8000'0000u | static_cast<uint32_t>(length);
    for (int i = 0; i < 4; ++i)
        header[static_cast<size_t>(i)] = static_cast<uint8_t>(mark >> (24 - 8 * i));
    return header;
}

// A connected, non-blocking socket, or -1 with errno set.
int connectTo(const NFS4ClientConnection::Endpoint& endpoint, std::chrono::milliseconds timeout) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    // Only a dotted address is accepted, so no name lookup can hold up the I/O thread.
    if (::inet_pton(AF_INET, endpoint.address.c_str(), &address.sin_addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    // Non-blocking from the start, so that connect returns at once and the wait for it is bounded
    // by the poll below; run also relies on it to read until nothing is left.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            // close may overwrite errno, which the caller reads to learn why the connect failed.
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        int ready = 0;
        do
            ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        while (ready < 0 && errno == EINTR);
        int error = ready == 0 ? ETIMEDOUT : 0;
        socklen_t length = sizeof error;
        // A writable socket says only that the connect has ended; SO_ERROR says whether it
        // succeeded.
        if (ready > 0)
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            ::close(fd);
            errno = error;
            return -1;
        }
    }
    return fd;
}

}  // namespace

// One call, shared by the caller's Sent and the connection's calls_. Its fields change only under
// lock_; once collect has taken it out of calls_, run can no longer find it and the caller reads
// it without the lock.
struct NFS4ClientConnection::Sent::Call {
    // The record mark and RPC header, then the COMPOUND's arguments, until written.
    Pieces pieces;
    // Set once the call's pieces are handed over for the current connection. Such a call fails if
    // that connection breaks; one not yet taken stays in unsent_ and goes out on the next.
    bool taken = false;
    bool answered = false;
    int error = 0;
    // The whole reply record, RPC header included; meaningful only when answered is set and error
    // is 0.
    HeldBytes reply;
};

NFS4ClientConnection::Sent::Sent(Sent&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      calls_(std::move(other.calls_)),
      deadline_(other.deadline_) {
    // The source must end up empty, so that just one Sent takes these calls out of the connection.
    other.calls_.clear();
}

NFS4ClientConnection::Sent& NFS4ClientConnection::Sent::operator=(Sent&& other) noexcept {
    if (this != &other) {
        // The calls held until now are given up first; otherwise they would stay in calls_ with
        // nobody left to collect them.
        forget();
        connection_ = std::exchange(other.connection_, nullptr);
        calls_ = std::move(other.calls_);
        other.calls_.clear();
        deadline_ = other.deadline_;
    }
    return *this;
}

NFS4ClientConnection::Sent::~Sent() {
    forget();
}

void NFS4ClientConnection::Sent::forget() {
    // The connection's lock is taken here, so a Sent that still holds calls must not outlive its
    // connection.
    if (connection_ && !calls_.empty()) {
        std::lock_guard guard(connection_->lock_);
        for (const auto& [transaction, call] : calls_) {
            connection_->calls_.erase(transaction);
            // A call not yet taken is thus never sent. One whose pieces are already in out_ still
            // goes out whole, as a record cut short would spoil the framing of those behind it,
            // and its answer finds no entry.
            std::erase(connection_->unsent_, transaction);
        }
    }
    calls_.clear();
    connection_ = nullptr;
}

NFS4ClientConnection::NFS4ClientConnection(Endpoint endpoint, std::chrono::milliseconds softTimeout,
                                           Watch watch)
    : endpoint_(std::move(endpoint)),
      softTimeout_(softTimeout),
      credentials_(systemCredentials()),
      watch_(std::move(watch)) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        fail(errno, "cannot make the connection's wake-up pipe");
    wakeRead_ = pipeEnds[0];
    wakeWrite_ = pipeEnds[1];
    // Started last, as run polls the pipe straight away and uses the other members.
    io_ = std::thread([this] { run(); });
}

NFS4ClientConnection::~NFS4ClientConnection() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake();
    // The pipe and the socket are closed only after the thread has ended, since it may be polling
    // them. If it is in the middle of connecting or checking a server, the join waits for that to
    // finish.
    io_.join();
    if (socket_ >= 0)
        ::close(socket_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

void NFS4ClientConnection::wake() {
    const char byte = 1;
    // The result does not matter: the pipe is non-blocking, and a write fails for want of room
    // only when unread bytes are there to wake the thread anyway.
    [[maybe_unused]] const ssize_t written = ::write(wakeWrite_, &byte, 1);
}

HeldBytes NFS4ClientConnection::compound(Bytes arguments) {
    std::vector<Bytes> one;
    one.push_back(std::move(arguments));
    return std::move(compounds(std::move(one)).front());
}

std::vector<HeldBytes> NFS4ClientConnection::compounds(std::vector<Bytes> arguments) {
    std::vector<Pieces> calls;
    calls.reserve(arguments.size());
    for (Bytes& each : arguments)
        calls.push_back({HeldBytes::own(std::move(each))});
    Sent sent = send(std::move(calls));
    return collect(sent);
}

// Registers the calls under the lock, then either writes them from this thread or wakes the I/O
// thread. A server known to be gone is not reported here but by collect; an oversized call or a
// closing connection throws at once.
NFS4ClientConnection::Sent NFS4ClientConnection::send(std::vector<Pieces> calls) {
    std::vector<size_t> sizes;
    for (const Pieces& each : calls) {
        size_t bytes = 0;
        for (const HeldBytes& piece : each)
            bytes += piece.size();
        // Checked for every call before any is registered, so a batch with one oversized call
        // leaves nothing behind.
        if (bytes > maximumCallBytes)
            fail(EFBIG, "the NFS call is too large for one record");
        sizes.push_back(bytes);
    }
    Sent sent;
    sent.connection_ = this;
    std::vector<HeldBytes> direct;  // what this caller writes itself
    int fd = -1;
    {
        std::lock_guard guard(lock_);
        if (stopping_)
            fail(EIO, "the connection is closing");
        // While the server has not answered since a call timed out, a call waits only for the grace
        // (then fails) rather than the whole time-out anew: a program whose read is tried again does
        // not wait twice. Once the server is gone for good, calls fail at once.
        sent.deadline_ =
            std::chrono::steady_clock::now() + (unresponsive_ ? unresponsiveGrace() : softTimeout_);
        const int failing = gone_ ? EIO : 0;
        for (size_t i = 0; i < calls.size(); ++i) {
            Pieces& each = calls[i];
            const uint32_t transaction = nextTransaction_++;
            // Transaction 0 is skipped when the counter wraps.
            if (nextTransaction_ == 0)
                nextTransaction_ = 1;
            auto call = std::make_shared<Sent::Call>();
            if (failing != 0) {
                // Registered as already answered, so collect returns without waiting and throws
                // this error; it is not put in unsent_, so no connect is tried for it.
                call->answered = true;
                call->error = failing;
                calls_[transaction] = call;
                sent.calls_.emplace_back(transaction, std::move(call));
                continue;
            }
            call->pieces.reserve(each.size() + 1);
            // The header is a piece of its own in front of the arguments, so these are not copied;
            // a call of 3 pieces therefore counts as 4 against directPieces.
            call->pieces.push_back(HeldBytes::own(callHeader(transaction, credentials_, sizes[i])));
            for (HeldBytes& piece : each)
                call->pieces.push_back(std::move(piece));
            calls_[transaction] = call;
            unsent_.push_back(transaction);
            sent.calls_.emplace_back(transaction, std::move(call));
        }
        // On a connection that is up with nothing else on its way out, the caller writes its calls
        // itself rather than waking the I/O thread for them (a small call's round trip saves a
        // thread's turn); what the socket does not take at once goes to the I/O thread.
        size_t pieces = 0;
        for (const uint32_t transaction : unsent_)
            pieces += calls_[transaction]->pieces.size();
        // Equal sizes mean that the calls waiting are just this batch's. Were others waiting, or
        // part of a record still in out_, writing here could put bytes into the middle of another
        // record.
        if (socket_ >= 0 && out_.empty() && !writing_ && !sent.calls_.empty() &&
            unsent_.size() == sent.calls_.size() && pieces <= directPieces) {
            for (const uint32_t transaction : unsent_) {
                Sent::Call& call = *calls_[transaction];
                call.taken = true;
                for (HeldBytes& piece : call.pieces)
                    if (!piece.empty())
                        direct.push_back(std::move(piece));
                call.pieces.clear();
            }
            unsent_.clear();
            // From here until it is cleared, run neither writes to this socket nor closes it, so
            // fd stays valid without the lock.
            writing_ = true;
            fd = socket_;
        }
    }
    if (fd < 0) {
        wake();
        return sent;
    }
    iovec vectors[directPieces];
    for (size_t i = 0; i < direct.size(); ++i)
        vectors[i] = {const_cast<uint8_t*>(direct[i].view.data()), direct[i].size()};
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = direct.size();
    ssize_t n = 0;
    do
        n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    // A failed write counts as 0 bytes, so every piece goes to out_ and the I/O thread meets the
    // socket's error.
    size_t done = n > 0 ? static_cast<size_t>(n) : 0;
    size_t first = 0;
    // Steps over the pieces that went out whole. With pieces of 100 and 1000 bytes and 600
    // written, first ends at 1 and done at 500: the second piece goes on from its byte 500.
    while (first < direct.size() && done >= direct[first].size())
        done -= direct[first++].size();
    bool rest = false;
    {
        std::lock_guard guard(lock_);
        // Ahead of whatever the I/O thread queued meanwhile: it began on the wire first. A socket
        // that failed fails there.
        for (size_t i = direct.size(); i > first; --i)
            out_.push_front(std::move(direct[i - 1]));
        // written_ is the offset into the front of out_, which is now the piece that was cut.
        written_ = first < direct.size() ? done : 0;
        writing_ = false;
        rest = !out_.empty();
    }
    writeDone_.notify_all();
    // The I/O thread may be in a poll that does not watch for room to write, as writing_ was set
    // when it began; the wake makes it look again.
    if (rest)
        wake();
    return sent;
}

bool NFS4ClientConnection::answered(const Sent& sent) const {
    std::lock_guard guard(lock_);
    // True as well for a Sent without calls.
    return std::all_of(sent.calls_.begin(), sent.calls_.end(),
                       [](const auto& c) { return c.second->answered; });
}

std::vector<HeldBytes> NFS4ClientConnection::collect(Sent& sent) {
    std::unique_lock lock(lock_);
    const auto allAnswered = [&] {
        return std::all_of(sent.calls_.begin(), sent.calls_.end(),
                           [](const auto& c) { return c.second->answered; });
    };
    // Also ends on stopping_, as a call still in unsent_ is not marked by failAll when the
    // connection closes.
    answered_.wait_until(lock, sent.deadline_, [&] { return allAnswered() || stopping_; });
    // Done whether or not the answers came: a reply arriving later finds no entry and is dropped,
    // and a call still unsent is not written.
    for (const auto& [transaction, call] : sent.calls_) {
        calls_.erase(transaction);
        std::erase(unsent_, transaction);
    }
    const bool complete = allAnswered();
    const bool stopping = stopping_;
    lock.unlock();
    std::vector<std::pair<uint32_t, std::shared_ptr<Sent::Call>>> calls = std::move(sent.calls_);
    // Emptied before anything below can throw, so the Sent's destructor has nothing left to do.
    // Collecting the same Sent again returns no bodies.
    sent.calls_.clear();
    sent.connection_ = nullptr;
    // One missing answer fails the whole batch, even if others in it came.
    if (!complete) {
        if (!stopping) {
            lock.lock();
            // From now on send gives new calls only the grace, until run has read a reply.
            unresponsive_ = true;
            lock.unlock();
        }
        fail(stopping ? EIO : ETIMEDOUT, "the NFS server did not answer");
    }

    std::vector<HeldBytes> bodies;
    bodies.reserve(calls.size());
    for (auto& [transaction, call] : calls) {
        if (call->error != 0)
            fail(call->error, "the NFS call failed");
        XDRDecoder d(call->reply.view);
        try {
            d.uint32();           // transaction, matched already
            if (d.uint32() != 1)  // REPLY
                fail(EPROTO, "the NFS server's answer is not an RPC reply");
            const uint32_t status = d.uint32();
            if (status == 1) {  // MSG_DENIED: a version mismatch, or the credentials refused
                // 1 is AUTH_ERROR; the other reason for a denial is RPC_MISMATCH.
                if (d.uint32() == 1)
                    fail(EACCES, "the NFS server refused this user's credentials");
                fail(EPROTO, "the NFS server does not speak this RPC version");
            }
            if (status != 0)  // MSG_ACCEPTED
                fail(EPROTO, "the NFS server's reply has an unknown status");
            d.uint32();  // verifier flavour
            d.opaque(400);
            if (d.uint32() != 0)  // SUCCESS
                fail(EIO, "the NFS server could not run the call");
            // The body is a view into the reply's own buffer, so the holder moves along with it to
            // keep those bytes alive.
            bodies.push_back({std::move(call->reply.holder), d.remainder()});
        } catch (const XDRError&) {
            fail(EPROTO, "the NFS server's reply is cut short");
        }
    }
    return bodies;
}

std::string NFS4ClientConnection::refusal() const {
    std::lock_guard guard(lock_);
    return refusal_;
}

std::chrono::milliseconds NFS4ClientConnection::unresponsiveGrace() const {
    // A time-out of 5 s gives 500 ms; 30 s would give 3 s and is held to 1 s, and 500 ms would
    // give 50 ms and is raised to 100 ms.
    return std::clamp(softTimeout_ / 10, std::chrono::milliseconds(100), std::chrono::milliseconds(1000));
}

// Call with lock_ held. Calls not yet taken are left alone, as they were never tied to the broken
// connection.
void NFS4ClientConnection::failAll(int error) {
    for (auto& [transaction, call] : calls_) {
        if (call->taken && !call->answered) {
            call->answered = true;
            call->error = error;
        }
    }
    answered_.notify_all();
}

// Each pass holds lock_ at its start and end, and lets it go for connecting, the watch's
// functions, polling and socket input and output, so callers can register calls meanwhile.
void NFS4ClientConnection::run() {
    std::optional<RPCRecordStream> stream;
    uint8_t header[4];
    std::unique_lock lock(lock_);
    while (!stopping_) {
        // A connection is made only when a call waits for one, so after a break nothing reconnects
        // until the next call.
        if (socket_ < 0 && !unsent_.empty()) {
            lock.unlock();
            int fd = connectTo(endpoint_, softTimeout_);
            // The connect's own failure (refused, unreachable, out of descriptors...); EPERM here
            // means a server not this user's own, so a firewall's refusal goes as a refusal.
            int error = fd < 0 ? (errno == EPERM || errno == 0 ? ECONNREFUSED : errno) : 0;
            std::string why;
            bool foreign = false;
            if (fd >= 0 && watch_.check) {
                const auto checked = watch_.check(fd, softTimeout_, why);
                if (checked != DriveServerIdentity::Check::held) {
                    foreign = checked == DriveServerIdentity::Check::foreign;
                    error = foreign ? EPERM : ETIMEDOUT;
                    ::close(fd);
                    fd = -1;
                }
            }
            const auto now = std::chrono::steady_clock::now();
            lock.lock();
            if (fd < 0) {
                // Every call waiting for this connection fails; the next one tries again, unless the
                // server is gone for good.
                if (error == ECONNREFUSED) {
                    if (!refusedSince_)
                        refusedSince_ = now;
                    // The time is looked at only when a connect is refused. With a time-out of 30
                    // s, refusals at 0 s and 20 s leave the server in use, and one at 30 s ends
                    // it.
                    if (now - *refusedSince_ >= softTimeout_ && !foreign) {
                        foreign = true;
                        why = "the server has refused connections for longer than the time-out";
                    }
                } else {
                    // Any other failure breaks the run of refusals, and the next refusal starts
                    // the count again.
                    refusedSince_.reset();
                }
                if (!why.empty())
                    refusal_ = why;
                const bool reportGone = foreign && !gone_;
                gone_ = gone_ || foreign;
                // This also fails calls that were added while the connect was under way.
                for (const uint32_t transaction : unsent_) {
                    if (auto found = calls_.find(transaction); found != calls_.end()) {
                        found->second->answered = true;
                        found->second->error = error;
                    }
                }
                unsent_.clear();
                answered_.notify_all();
                if (reportGone && watch_.gone) {
                    lock.unlock();
                    watch_.gone(why);
                    lock.lock();
                }
                continue;
            }
            refusedSince_.reset();
            socket_ = fd;
            // A fresh stream, so that half a record from the last connection is not joined to this
            // one's first bytes.
            stream.emplace(maximumReplyBytes);
            out_.clear();
            written_ = 0;
        }
        if (socket_ >= 0) {
            // A transaction's pieces are moved to out_ together and under the lock, so records
            // never mix on the wire.
            for (const uint32_t transaction : unsent_) {
                if (auto found = calls_.find(transaction); found != calls_.end()) {
                    found->second->taken = true;
                    for (HeldBytes& piece : found->second->pieces)
                        if (!piece.empty())
                            out_.push_back(std::move(piece));
                    found->second->pieces.clear();
                }
            }
            unsent_.clear();
        }
        const int fd = socket_;
        // While a caller writes its own calls, it wakes this thread for what is left.
        const bool toWrite = !out_.empty() && !writing_;
        lock.unlock();

        pollfd polled[2] = {{wakeRead_, POLLIN, 0},
                            {fd, static_cast<short>(POLLIN | (toWrite ? POLLOUT : 0)), 0}};
        // Waits without a time limit, so whoever changes what this thread must act on has to call
        // wake. A wake between the unlock and this poll is not lost: its byte stays in the pipe.
        const int ready = ::poll(polled, fd >= 0 ? 2 : 1, -1);
        std::vector<HeldBytes> replies;
        bool broken = false;
        if (ready > 0) {
            if (polled[0].revents & POLLIN) {
                char drained[64];
                // Ends when the pipe is empty, as reading it does not block; several wakes are
                // thus served by one pass.
                while (::read(wakeRead_, drained, sizeof drained) > 0) {
                }
            }
            if (fd >= 0 && (polled[1].revents & POLLOUT)) {
                // As many of the queued pieces as one gathered write takes. Only this thread takes
                // pieces off the queue, and no caller writes while it does.
                iovec pieces[64];
                size_t count = 0;
                lock.lock();
                // Looked at again, as a caller may have begun to write since toWrite was worked
                // out.
                if (!writing_) {
                    for (auto piece = out_.begin(); piece != out_.end() && count < std::size(pieces);
                         ++piece) {
                        // Only the front piece can be partly written; the ones behind it go from
                        // their start.
                        const size_t skip = count == 0 ? written_ : 0;
                        pieces[count++] = {const_cast<uint8_t*>(piece->view.data()) + skip,
                                           piece->size() - skip};
                    }
                    writing_ = count > 0;
                }
                lock.unlock();
                if (count > 0) {
                    msghdr message{};
                    message.msg_iov = pieces;
                    message.msg_iovlen = count;
                    // MSG_NOSIGNAL makes a connection closed by the server an error here rather
                    // than a SIGPIPE that would end the process.
                    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
                    if (n < 0 && errno != EAGAIN && errno != EINTR)
                        broken = true;
                    lock.lock();
                    // With pieces of 76 and 1000 bytes, written_ at 0 and 600 bytes sent, the
                    // first is popped and written_ ends at 524 in the second.
                    for (size_t sent = n > 0 ? static_cast<size_t>(n) : 0; sent > 0 && !out_.empty();) {
                        const size_t rest = out_.front().size() - written_;
                        if (sent < rest) {
                            written_ += sent;
                            break;
                        }
                        sent -= rest;
                        out_.pop_front();
                        written_ = 0;
                    }
                    writing_ = false;
                    lock.unlock();
                    writeDone_.notify_all();
                }
            }
            if (fd >= 0 && (polled[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                // Straight into the record's own buffer inside a fragment; a header at a time between.
                for (int reads = 0; reads < 64 && !broken; ++reads) {
                    const std::span<uint8_t> room = stream->fragmentRoom();
                    const ssize_t n = room.empty() ? ::recv(fd, header, sizeof header, 0)
                                                   : ::recv(fd, room.data(), room.size(), 0);
                    // 0 bytes means that the server closed its end. EAGAIN and EINTR only end this
                    // round of reading.
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                        broken = true;
                        break;
                    }
                    if (n < 0)
                        break;
                    try {
                        if (room.empty()) {
                            for (auto& record : stream->append(ByteView(header, static_cast<size_t>(n))))
                                replies.push_back(std::move(record));
                        } else if (auto record = stream->fill(static_cast<size_t>(n))) {
                            replies.push_back(std::move(*record));
                        }
                    } catch (const std::exception&) {
                        // After a framing error the start of the next record cannot be found, so
                        // the connection is given up.
                        broken = true;
                    }
                }
            }
        }

        lock.lock();
        // Any record counts, even the late answer to a call that has been given up.
        if (!replies.empty())
            unresponsive_ = false;  // it answers again
        for (auto& reply : replies) {
            if (reply.size() < 4)
                continue;
            const uint32_t transaction = (uint32_t{reply.view[0]} << 24) | (uint32_t{reply.view[1]} << 16) |
                                         (uint32_t{reply.view[2]} << 8) | uint32_t{reply.view[3]};
            // No entry means that the call was collected or dropped; the answered test keeps a
            // second reply from replacing one a caller may be reading.
            if (auto found = calls_.find(transaction); found != calls_.end() && !found->second->answered) {
                found->second->reply = std::move(reply);
                found->second->answered = true;
            }
        }
        if (!replies.empty()) {
            // Woken outside the lock, the callers do not wait for this thread to let it go.
            lock.unlock();
            answered_.notify_all();
            lock.lock();
        }
        if (broken) {
            // A caller writing on the socket is done with it before it closes.
            writeDone_.wait(lock, [&] { return !writing_; });
            ::close(socket_);
            socket_ = -1;
            out_.clear();
            written_ = 0;
            // Replies read before the break were matched above, so this fails only the calls still
            // without one.
            failAll(EIO);
        }
    }
    // Marks the calls already taken and wakes every waiting collect; those whose calls were never
    // sent leave on stopping_.
    failAll(EIO);
}

}  // namespace ferrovel::drivemount
