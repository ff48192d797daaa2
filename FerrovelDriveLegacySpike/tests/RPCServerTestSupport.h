#pragma once
// A test service and a raw TCP client for the RPC server's tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "FerrovelCore/Codec/BigEndian.h"
#include "FerrovelDriveLegacySpike/RPC/RPCServer.h"
#include "FerrovelDriveLegacySpike/tests/LegacySpikeTestSupport.h"
#include "testsupport/Wait.h"

namespace ferrovel::testing {

// Program 100003, versions 4 to 4. Procedure 0 answers at once; procedure 1 blocks until the gate
// opens and answers its body back. The body's first word picks the scheduling class (0 concurrent,
// 1 exclusive under the key of the second word, 2 barrier), and the service counts what runs at once.
class GatedService final : public RPCService {
public:
    uint32_t program() const override { return 100003; }
    RPCVersionRange supportedVersions() const override { return {4, 4}; }
    RPCRequestSerialisation serialisation(const RPCRequest& request) const override {
        {
            // Asked once per call the server has read, before the call waits for anything.
            std::lock_guard lock(mutex_);
            ++classified_;
            if (request.procedure == 0 && !open_)
                quickClassifiedWhileClosed_ = true;
        }
        if (request.procedure != 1 || request.body.size() < 8)
            return RPCRequestSerialisation::concurrent();
        switch (loadUInt32BE(request.body.view.data())) {
            case 1:
                return RPCRequestSerialisation::exclusive(
                    Bytes(request.body.view.begin() + 4, request.body.view.begin() + 8));
            case 2:
                return RPCRequestSerialisation::barrier();
            default:
                return RPCRequestSerialisation::concurrent();
        }
    }
    bool repliesAtOnce(const RPCRequest& request) const override { return request.procedure == 0; }
    RPCReply reply(const RPCRequest& request) override {
        if (request.procedure == 0) {
            std::lock_guard lock(mutex_);
            if (barrierRunning_)
                quickAnsweredBesideBarrier_ = true;
        }
        if (request.procedure == 1) {
            const uint32_t kind = request.body.size() >= 8 ? loadUInt32BE(request.body.view.data()) : 0;
            const uint32_t key = request.body.size() >= 8 ? loadUInt32BE(request.body.view.data() + 4) : 0;
            std::unique_lock lock(mutex_);
            ++started_;
            ++running_;
            peak_ = std::max(peak_, running_);
            if (barrierRunning_ || (kind == 2 && running_ > 1))
                barrierShared_ = true;
            if (kind == 2)
                barrierRunning_ = true;
            if (kind == 1) {
                if (keys_.count(key))
                    keyOverlap_ = true;
                keys_.insert(key);
            }
            if (kind == 1 && otherKeysRunning(key))
                differentKeysOverlapped_ = true;
            changed_.notify_all();
            opened_.wait(lock, [&] { return open_; });
            --running_;
            if (kind == 2)
                barrierRunning_ = false;
            if (kind == 1)
                keys_.erase(keys_.find(key));
            ++finished_;
        }
        return {request.transactionID, RPCReplyStatus::success(), testing::bytesOf(request.body)};
    }

    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    int started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }
    int running() const {
        std::lock_guard lock(mutex_);
        return running_;
    }
    int peak() const {
        std::lock_guard lock(mutex_);
        return peak_;
    }
    bool keyOverlap() const {
        std::lock_guard lock(mutex_);
        return keyOverlap_;
    }
    bool differentKeysOverlapped() const {
        std::lock_guard lock(mutex_);
        return differentKeysOverlapped_;
    }
    bool barrierShared() const {
        std::lock_guard lock(mutex_);
        return barrierShared_;
    }
    // How many calls the server has read and asked the scheduling class of.
    int classified() const {
        std::lock_guard lock(mutex_);
        return classified_;
    }
    // A call answered at once was read while the gate was closed.
    bool quickClassifiedWhileClosed() const {
        std::lock_guard lock(mutex_);
        return quickClassifiedWhileClosed_;
    }
    // A call answered at once ran while a barrier call was running.
    bool quickAnsweredBesideBarrier() const {
        std::lock_guard lock(mutex_);
        return quickAnsweredBesideBarrier_;
    }

private:
    bool otherKeysRunning(uint32_t key) const {
        for (uint32_t k : keys_) {
            if (k != key)
                return true;
        }
        return false;
    }
    mutable std::mutex mutex_;
    std::condition_variable opened_, changed_;
    bool open_ = true;
    int started_ = 0, running_ = 0, peak_ = 0, finished_ = 0;
    bool barrierRunning_ = false, barrierShared_ = false, keyOverlap_ = false,
         differentKeysOverlapped_ = false, quickAnsweredBesideBarrier_ = false;
    mutable int classified_ = 0;
    mutable bool quickClassifiedWhileClosed_ = false;
    std::multiset<uint32_t> keys_;
};

// The product's limits with short timeouts.
inline RPCServerConfiguration testConfiguration(uint64_t idle = 30'000'000'000ull,
                                                uint64_t keepAlive = 600'000'000'000ull,
                                                std::optional<uint64_t> dispatch = 120'000'000'000ull) {
    return RPCServerConfiguration::make(16'777'216, 64, 262'144, idle, keepAlive, dispatch, 16, 8, 16,
                                        std::nullopt);
}

// A call record: header, AUTH_SYS of the given uid, empty verifier, then the body.
inline Bytes callRecord(uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure,
                        const Bytes& body = {}, uint32_t uid = 0) {
    const Bytes auth = concat({words({0}), xdrOpaque({'t'}), words({uid, 0, 0})});
    return concat({words({xid, 0, 2, program, version, procedure, 1}), xdrOpaque(auth), words({0, 0}), body});
}

inline Bytes framed(const Bytes& record) {
    return concat({words({0x8000'0000u | static_cast<uint32_t>(record.size())}), record});
}

// A plain blocking TCP client with bounded reads.
class RawClient {
public:
    RawClient(const char* host, uint16_t port) {
        const bool v6 = std::string(host).find(':') != std::string::npos;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            ::inet_pton(AF_INET6, host, &a.sin6_addr);
            connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            ::inet_pton(AF_INET, host, &a.sin_addr);
            connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        }
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(const Bytes& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // One reply record, none when the server closed the connection or the bound passed.
    std::optional<Bytes> reply(std::chrono::milliseconds bound = ferrovel::testsupport::defaultWaitBound) {
        Bytes header;
        if (!readExactly(4, header, bound))
            return std::nullopt;
        Bytes body;
        if (!readExactly(loadUInt32BE(header.data()) & 0x7FFF'FFFF, body, bound))
            return std::nullopt;
        return body;
    }
    // True when the server closed the connection within the bound, without sending anything.
    bool closedWithoutReply(std::chrono::milliseconds bound = ferrovel::testsupport::defaultWaitBound) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(bound.count())) != 1)
            return false;
        uint8_t b;
        return ::recv(fd_, &b, 1, 0) == 0;
    }
    // True when nothing arrives and the connection stays open for the bound.
    bool quietFor(std::chrono::milliseconds bound) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(bound.count())) == 0;
    }

private:
    bool readExactly(size_t n, Bytes& out, std::chrono::milliseconds bound) {
        out.clear();
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
                return false;
            uint8_t buffer[65536];
            const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
            if (got <= 0)
                return false;
            out.insert(out.end(), buffer, buffer + got);
        }
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace ferrovel::testing
