#pragma once
// Real TLS 1.3 over loopback TCP for the handshake channel and pairing tests.
#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "FerrovelSecurityTransport/Handshake/SecurityHandshakeChannel.h"
#include "FerrovelSecurityTransport/Identity/IdentityFactory.h"
#include "FerrovelSecurityTransport/Trust/PinVerification.h"
#include "platform/Log/Logger.h"

namespace ferrovel::testing {

constexpr auto waitLimit = std::chrono::seconds(10);

// Waits, bounded, until the predicate holds; checked whenever notify() is called and every 10 ms.
class Condition {
public:
    template <typename P>
    bool waitFor(P predicate, std::chrono::milliseconds limit = waitLimit) {
        std::unique_lock lock(mutex_);
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!predicate()) {
            if (cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                            std::chrono::milliseconds(10))) ==
                    std::cv_status::timeout &&
                std::chrono::steady_clock::now() >= deadline)
                return predicate();
        }
        return true;
    }
    void notify() {
        std::lock_guard lock(mutex_);
        cv_.notify_all();
    }
    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

// A serial queue on its own thread that may be released from one of its own tasks (a channel
// released inside its callback takes its queue with it): the thread then finishes on its own.
class TestQueue final : public platform::DispatchQueue {
public:
    explicit TestQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
        thread_ = std::thread([state = state_] { run(*state); });
        state_->id = thread_.get_id();
    }
    ~TestQueue() override {
        {
            std::lock_guard lock(state_->mutex);
            state_->stopping = true;
        }
        state_->cv.notify_all();
        if (std::this_thread::get_id() == thread_.get_id())
            thread_.detach();
        else
            thread_.join();
    }
    const std::string& label() const override { return label_; }
    void async(platform::DispatchTask task) override {
        {
            std::lock_guard lock(state_->mutex);
            state_->tasks.push_back(std::move(task));
        }
        state_->cv.notify_all();
    }
    void sync(const platform::DispatchTask& task) override {
        if (isCurrent())
            throw platform::DispatchError("sync onto the current queue");
        // Shared, so the promise outlives a setter still inside set_value when the waiter returns.
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        async([&task, done] {
            task();
            done->set_value();
        });
        finished.wait();
    }
    void asyncAfter(uint64_t, platform::DispatchTask task) override { async(std::move(task)); }
    std::shared_ptr<platform::DispatchTimer> makeTimer(uint64_t, uint64_t, uint64_t,
                                                       platform::DispatchTask) override {
        return nullptr;
    }
    bool isCurrent() const override { return std::this_thread::get_id() == state_->id; }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<platform::DispatchTask> tasks;
        bool stopping = false;
        std::thread::id id;
    };
    static void run(State& state) {
        for (;;) {
            platform::DispatchTask task;
            {
                std::unique_lock lock(state.mutex);
                state.cv.wait(lock, [&] { return state.stopping || !state.tasks.empty(); });
                if (state.tasks.empty())
                    return;
                task = std::move(state.tasks.front());
                state.tasks.pop_front();
            }
            task();
        }
    }
    std::string label_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

class TestQueueFactory final : public platform::DispatchQueueFactory {
public:
    std::shared_ptr<platform::DispatchQueue> makeQueue(const std::string& label) override {
        return std::make_shared<TestQueue>(label);
    }
    std::shared_ptr<platform::DispatchQueue> mainQueue() override { return makeQueue("main"); }
    std::shared_ptr<platform::Clock> clock() override { return nullptr; }
};

// The one Asio thread that every connection runs on. Like the program's own I/O context it lives as
// long as the process: queues and channels of a finished test may still post to it.
struct IoThread {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
};
inline IoThread& sharedIo() {
    static IoThread* shared = new IoThread;  // never destroyed, on purpose
    return *shared;
}

struct TestIdentity {
    SelfSignedIdentity self;
    TLSFingerprint fingerprint;
};
inline TestIdentity makeTestIdentity(const std::string& label) {
    auto self = IdentityFactory::makeSelfSigned(label, platform::P256PrivateKey::generate());
    auto fingerprint = TLSFingerprint::ofSPKI(self.spkiDER);
    return {std::move(self), std::move(fingerprint)};
}

// Handshake log lines for the life of the object. The lines live in shared state, so a line logged
// by a queue that outlives the capture still has somewhere to go.
class HandshakeLogCapture {
public:
    HandshakeLogCapture() {
        id_ = platform::Logger::addSink([state = state_](platform::LogLevel, const std::string& line) {
            if (line.find("[app.ferrovel:security-handshake]") == std::string::npos)
                return;
            {
                std::lock_guard lock(state->condition.mutex());
                state->lines.push_back(line);
            }
            state->condition.notify();
        });
    }
    ~HandshakeLogCapture() { platform::Logger::removeSink(id_); }
    // Waits for a line that ends with the message.
    bool waitForLine(const std::string& message) {
        return state_->condition.waitFor([&] {
            for (auto& l : state_->lines)
                if (l.size() >= message.size() &&
                    l.compare(l.size() - message.size(), message.size(), message) == 0)
                    return true;
            return false;
        });
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(state_->condition.mutex());
        return state_->lines;
    }

private:
    struct State {
        Condition condition;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    uint64_t id_ = 0;
};

inline std::string violationLine(const std::string& reason, size_t bytes) {
    return "Security handshake violation (" + reason + "), bytes=" + std::to_string(bytes) +
           " \u2014 tearing down connection";
}

// A listening socket on 127.0.0.1 and dialing to it.
struct Loopback {
    IoThread& io;
    asio::ip::tcp::acceptor acceptor{io.io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)};

    explicit Loopback(IoThread& thread) : io(thread) {}

    // A connected pair of plain sockets: (dialer, accepted).
    std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> connect() {
        asio::ip::tcp::socket dialer(io.io);
        dialer.connect(acceptor.local_endpoint());  // completes from the backlog, before accept
        asio::ip::tcp::socket accepted(io.io);
        acceptor.accept(accepted);
        return {std::move(dialer), std::move(accepted)};
    }
};

// Runs the TLS handshake of one side and waits for it; the error it ended with.
inline std::error_code handshake(const std::shared_ptr<platform::TlsConnection>& c, platform::TlsRole role) {
    auto done = std::make_shared<std::promise<std::error_code>>();
    auto result = done->get_future();
    asio::post(c->stream().get_executor(), [c, role, done] {
        c->startHandshake(role, [done](std::error_code e) { done->set_value(e); });
    });
    if (result.wait_for(waitLimit) != std::future_status::ready)
        return asio::error::timed_out;
    return result.get();
}

// Raw access to the far end of a channel's connection, every operation on the Asio thread.
struct RawPeer {
    std::shared_ptr<platform::TlsConnection> connection;

    std::error_code write(const Bytes& bytes) {
        auto done = std::make_shared<std::promise<std::error_code>>();
        auto result = done->get_future();
        auto data = std::make_shared<Bytes>(bytes);
        auto c = connection;
        asio::post(c->stream().get_executor(), [c, data, done] {
            asio::async_write(c->stream(), asio::buffer(*data),
                              [data, done](std::error_code e, size_t) { done->set_value(e); });
        });
        if (result.wait_for(waitLimit) != std::future_status::ready)
            return asio::error::timed_out;
        return result.get();
    }
    // Exactly n bytes, or the error that stopped the read.
    std::pair<std::error_code, Bytes> read(size_t n) {
        auto done = std::make_shared<std::promise<std::pair<std::error_code, Bytes>>>();
        auto result = done->get_future();
        auto data = std::make_shared<Bytes>(n);
        auto c = connection;
        asio::post(c->stream().get_executor(), [c, data, done] {
            asio::async_read(c->stream(), asio::buffer(*data), [data, done](std::error_code e, size_t got) {
                data->resize(got);
                done->set_value({e, *data});
            });
        });
        if (result.wait_for(waitLimit) != std::future_status::ready) {
            close();
            return {asio::error::timed_out, {}};
        }
        return result.get();
    }
    // True when the other side closed the connection (reading hits its end), within the wait limit.
    bool seesClose() {
        auto [error, bytes] = read(1);
        return error && error != asio::error::timed_out;
    }
    void close() {
        auto c = connection;
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        asio::post(c->stream().get_executor(), [c, done] {
            c->close();
            done->set_value();
        });
        finished.wait_for(waitLimit);
    }
};

// Options of the pairing listener and of a dialer that takes any peer, as before a pin exists.
struct PairingTls {
    TestQueueFactory queues;
    std::shared_ptr<platform::TlsOptions> listener(const TestIdentity& id) {
        return SecureInboundTLSAdmission::makePairingTLSOptions(id.self.identity, queues);
    }
    std::shared_ptr<platform::TlsOptions> dialer(const TestIdentity& id) {
        return PinVerification::makeTLSOptions(
            id.self.identity, [](const TLSFingerprint&) { return true; }, queues);
    }
};

// Collects what a channel delivers; the handler shares the inbox's state, so it may outlive it.
struct Inbox {
    struct State {
        Condition condition;
        std::vector<SecurityHandshakeMessage> messages;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    Condition& condition = state->condition;

    SecurityHandshakeChannel::MessageHandler handler() {
        return [state = state](const SecurityHandshakeMessage& m) {
            {
                std::lock_guard lock(state->condition.mutex());
                state->messages.push_back(m);
            }
            state->condition.notify();
        };
    }
    bool waitForCount(size_t n) {
        return state->condition.waitFor([&] { return state->messages.size() >= n; });
    }
    std::vector<SecurityHandshakeMessage> snapshot() {
        std::lock_guard lock(state->condition.mutex());
        return state->messages;
    }
};

}  // namespace ferrovel::testing
