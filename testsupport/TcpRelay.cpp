/*
 * One thread runs a poll loop that accepts connections, joins each to a new connection to the
 * target port and copies bytes between the two. Each side of a pair is a direction of its own that
 * reads one chunk, writes it out in full and only then reads again, so a slow receiver leaves data
 * waiting in the sender's socket. The control methods never touch the pairs: they set atomics or
 * fields under `lock_`, which the loop picks up as a pass begins or where it uses them. pause()
 * also waits on the pass counter, to know that the loop has seen it.
 */
#include "testsupport/TcpRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace ferrovel::testsupport {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Closes with a reset rather than an orderly end.
void reset(int fd) {
    // Lingering on with a time of zero makes close() discard unsent data and send a reset.
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

// One direction of a joined pair: what was read from `from` and not yet written to `to`.
struct Direction {
    int from = -1;
    int to = -1;
    std::vector<uint8_t> pending;
    size_t written = 0;
    // No read from `from` before this moment; the epoch default lets the first read go at once.
    Clock::time_point readyAt{};
    bool ended = false;  // `from` reached its end; `to` has been shut down for writing once drained
    size_t readsBeforeHold = 0;  // reads left before `held`; 0: no hold armed
    bool held = false;           // reads nothing from `from` until released (holdUpstreamOfNextAfter)
};

// `up` runs from the accepted socket to the target and `down` the other way, so the two `from`
// descriptors are the pair's two sockets.
struct Pair {
    Direction up;
    Direction down;
    bool closed = false;
    bool held = false;  // accepted while a hold was passing another connection (holdAfterNext)
};

}  // namespace

TcpRelay::TcpRelay(uint16_t targetPort) : targetPort_(targetPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel choose a free port; getsockname() then writes the choice back into
    // `local`.
    sockaddr_in local = loopback(0);
    socklen_t length = sizeof local;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        ::pipe(wake_) != 0) {
        if (listener_ >= 0)
            ::close(listener_);
        throw std::runtime_error("relay listener");
    }
    port_ = ntohs(local.sin_port);
    setNonBlocking(listener_);
    // Started last, since run() uses the listener and the pipe from its first pass.
    thread_ = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay() {
    // Set before the wake byte, so the pass that follows the wake-up sees it. The descriptors are
    // closed only after the join, because the loop polls them until it ends.
    stop_ = true;
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void TcpRelay::setChunk(size_t bytes, std::chrono::milliseconds pause) {
    std::lock_guard g(lock_);
    chunk_ = bytes == 0 ? 1 : bytes;
    chunkPause_ = pause;
}

void TcpRelay::pause() {
    paused_ = true;
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    std::unique_lock g(passLock_);
    // The flag is set before the counter is read, and run() counts a pass before it loads the
    // flag. With `passes_` at 7, reaching 8 therefore means that pass 7 is over and pass 8 sees
    // the pause. The wake byte cuts short a poll in progress.
    const uint64_t current = passes_;
    passBegun_.wait_for(g, std::chrono::seconds(5), [&] { return passes_ > current; });
}

void TcpRelay::holdAfterNext() {
    std::lock_guard g(lock_);
    hold_ = Hold::armed;
}

void TcpRelay::holdUpstreamOfNextAfter(size_t reads) {
    std::lock_guard g(lock_);
    // Zero stands for no hold armed, so a request for 0 reads becomes 1.
    upstreamHoldReads_ = reads == 0 ? 1 : reads;
}

void TcpRelay::releaseHeld() {
    {
        std::lock_guard g(lock_);
        hold_ = Hold::off;
        upstreamHoldReads_ = 0;
    }
    // Raised only after the hold is off. The other way round, the loop could consume the request
    // and then accept a pair that is still marked held, with no release left to free it.
    releaseRequested_ = true;
}

void TcpRelay::run() {
    std::vector<Pair> pairs;
    // Closing both `from` descriptors closes each socket once; the `to` fields name the same two.
    auto closePair = [](Pair& pair, bool hard) {
        if (pair.closed)
            return;
        pair.closed = true;
        if (hard) {
            reset(pair.up.from);
            reset(pair.down.from);
        } else {
            ::close(pair.up.from);
            ::close(pair.down.from);
        }
    };
    while (!stop_) {
        {
            std::lock_guard g(passLock_);
            ++passes_;
        }
        passBegun_.notify_all();
        if (cutRequested_.exchange(false))
            for (auto& pair : pairs)
                closePair(pair, true);
        // Closed pairs go before any descriptor is gathered for polling, as their numbers may
        // already belong to new sockets.
        std::erase_if(pairs, [](const Pair& p) { return p.closed; });
        // A pair accepted after this reads the hold as already off.
        if (releaseRequested_.exchange(false))
            for (auto& pair : pairs) {
                pair.held = false;
                pair.up.held = false;
                pair.up.readsBeforeHold = 0;
            }

        // Read again when used: a change made while this pass polls applies to what it then moves.
        auto settings = [this] {
            std::lock_guard g(lock_);
            return std::make_pair(chunk_, chunkPause_);
        };
        const bool paused = paused_;
        const auto now = Clock::now();
        std::vector<pollfd> fds{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        std::vector<std::pair<Direction*, short>> watched;
        int timeout = 20;  // also how soon pause, resume and cut are seen
        for (auto& pair : pairs) {
            if (pair.held)
                continue;
            for (Direction* d : {&pair.up, &pair.down}) {
                // Unwritten bytes come first and ignore `held`, so the last chunk read before a
                // hold still goes out.
                if (d->pending.size() > d->written) {
                    if (!paused) {
                        fds.push_back({d->to, POLLOUT, 0});
                        watched.emplace_back(d, POLLOUT);
                    }
                } else if (!d->ended && !paused && !d->held) {
                    if (d->readyAt > now) {
                        // Rounded up: with 4.3 ms left the cast gives 4 and the poll waits 5,
                        // rather than waking early to find the direction not ready.
                        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(d->readyAt - now).count() + 1;
                        timeout = std::min<int>(timeout, static_cast<int>(wait));
                    } else {
                        fds.push_back({d->from, POLLIN, 0});
                        watched.emplace_back(d, POLLIN);
                    }
                }
            }
        }
        if (::poll(fds.data(), fds.size(), timeout) <= 0)
            continue;
        if (fds[1].revents & POLLIN) {
            char drain[16];
            (void)!::read(wake_[0], drain, sizeof drain);
        }
        // Pairs accepted in this pass join after it: `watched` points into `pairs`, and growing the
        // vector now would leave those pointers dangling.
        std::vector<Pair> joined;
        if (fds[0].revents & POLLIN) {
            for (;;) {
                const int client = ::accept(listener_, nullptr, nullptr);
                if (client < 0)
                    break;
                // Still blocking during connect(), so the outcome is known before the pair is
                // made. If it fails, the client is reset and not counted as accepted.
                const int target = ::socket(AF_INET, SOCK_STREAM, 0);
                const sockaddr_in to = loopback(targetPort_);
                if (target < 0 || ::connect(target, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
                    if (target >= 0)
                        ::close(target);
                    reset(client);
                    continue;
                }
                setNonBlocking(client);
                setNonBlocking(target);
                Pair pair;
                {
                    std::lock_guard g(lock_);
                    // The first connection after arming moves the state to passing and flows
                    // freely; later ones find it passing and are held.
                    if (hold_ == Hold::armed)
                        hold_ = Hold::passing;
                    else if (hold_ == Hold::passing)
                        pair.held = true;
                    // Taking the count and leaving 0 confines this hold to one connection.
                    pair.up.readsBeforeHold = std::exchange(upstreamHoldReads_, 0);
                }
                pair.up.from = client;
                pair.up.to = target;
                pair.down.from = target;
                pair.down.to = client;
                joined.push_back(std::move(pair));
                ++accepted_;
            }
        }
        for (size_t i = 0; i < watched.size(); ++i) {
            // `watched` has no entries for the listener and the wake pipe, hence the offset of 2.
            const short revents = fds[i + 2].revents;
            if (revents == 0)
                continue;
            Direction& d = *watched[i].first;
            if (watched[i].second == POLLIN) {
                // A pause that came while this pass polled holds what it would read, an end of stream
                // included, as a pause seen before the poll would.
                if (paused_)
                    continue;
                const size_t chunk = settings().first;
                d.pending.resize(chunk);
                const ssize_t n = ::read(d.from, d.pending.data(), chunk);
                if (n > 0) {
                    d.pending.resize(static_cast<size_t>(n));
                    d.written = 0;
                    // With a count of 1, the first read brings it to 0 and sets the hold; a count
                    // already at 0 never does.
                    if (d.readsBeforeHold > 0 && --d.readsBeforeHold == 0)
                        d.held = true;
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    d.pending.clear();
                    d.written = 0;
                    d.ended = true;
                    ::shutdown(d.to, SHUT_WR);
                } else {
                    // The buffer was grown to a full chunk before the read; left so, its filler
                    // would be sent as data.
                    d.pending.clear();
                }
            } else {
                if (paused_)
                    continue;
                const ssize_t n = ::send(d.to, d.pending.data() + d.written, d.pending.size() - d.written, MSG_NOSIGNAL);
                if (n > 0) {
                    // A partial send keeps the rest for a later pass: 600 of 1000 bytes sent
                    // leaves 400 from offset 600.
                    d.written += static_cast<size_t>(n);
                    forwarded_ += static_cast<uint64_t>(n);
                    if (d.written == d.pending.size()) {
                        d.pending.clear();
                        d.written = 0;
                        // The pause runs from the end of the write, so 1000-byte chunks with 10 ms
                        // between them pass at most about 100,000 bytes a second.
                        d.readyAt = Clock::now() + settings().second;
                    }
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    // The receiver is gone, so the remaining bytes are dropped and this direction
                    // reads no more.
                    d.pending.clear();
                    d.written = 0;
                    d.ended = true;
                }
            }
        }
        for (auto& pair : joined)
            pairs.push_back(std::move(pair));
        // A pair whose both directions ended is done.
        for (auto& pair : pairs)
            if (pair.up.ended && pair.down.ended && pair.up.pending.empty() && pair.down.pending.empty())
                closePair(pair, false);
    }
    for (auto& pair : pairs)
        closePair(pair, false);
}

}  // namespace ferrovel::testsupport
