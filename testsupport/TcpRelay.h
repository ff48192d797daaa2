#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace ferrovel::testsupport {

// A TCP relay on loopback: each connection made to port() is joined to a new connection to the
// target port, and bytes are copied both ways. A test can slow it down (a pause after every chunk
// it forwards), stop it forwarding (the bytes wait in the sockets, so the senders see their
// buffers fill) and start it again, or cut every connection at once, as a link that fails would.
class TcpRelay {
public:
    explicit TcpRelay(uint16_t targetPort);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    uint16_t port() const { return port_; }
    // The largest piece forwarded at once, and the pause after each (zero: none).
    void setChunk(size_t bytes, std::chrono::milliseconds pause);
    // Stops forwarding in both directions until resume(); accepting goes on. Returns once a pass that
    // saw the pause has begun, so nothing is forwarded after it returns (a pass already under way may
    // have been about to write what it read before).
    void pause();
    void resume() { paused_ = false; }
    // Resets every joined connection now (both ends see the connection fail).
    void cutAll() { cutRequested_ = true; }
    // The next connection accepted forwards as usual; every one accepted after it forwards nothing
    // until releaseHeld(). A peer that opens its second connection as soon as its own end of the first
    // is up can otherwise reach the far end on the second before the far end has taken in the first.
    void holdAfterNext();
    // The next connection accepted carries its dialer's first `reads` reads (each what one write of a
    // small flight leaves in the socket) and everything the far end sends back, then forwards nothing
    // more from the dialer until releaseHeld(). One read holds a TLS client just after its hello: its
    // own end completes the handshake while the far end's never does, so the dialer's next connection
    // gets there first.
    void holdUpstreamOfNextAfter(size_t reads);
    // Ends every hold of either kind.
    void releaseHeld();
    // Bytes forwarded so far, both directions together, and connections accepted.
    uint64_t forwardedBytes() const { return forwarded_.load(); }
    size_t acceptedCount() const { return accepted_.load(); }

private:
    void run();

    int listener_ = -1;
    uint16_t port_ = 0;
    uint16_t targetPort_ = 0;
    int wake_[2] = {-1, -1};
    std::mutex lock_;
    size_t chunk_ = 64 * 1024;                   // guarded by lock_
    std::chrono::milliseconds chunkPause_{0};   // guarded by lock_
    enum class Hold { off, armed, passing };
    Hold hold_ = Hold::off;                      // guarded by lock_
    size_t upstreamHoldReads_ = 0;               // guarded by lock_; 0: none armed
    std::atomic<bool> releaseRequested_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> cutRequested_{false};
    std::atomic<uint64_t> forwarded_{0};
    std::atomic<size_t> accepted_{0};
    std::mutex passLock_;
    std::condition_variable passBegun_;
    uint64_t passes_ = 0;  // guarded by passLock_: passes begun
    std::thread thread_;
};

}  // namespace ferrovel::testsupport
