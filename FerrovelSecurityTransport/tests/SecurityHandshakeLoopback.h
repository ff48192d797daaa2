#pragma once
// Real TLS 1.3 over loopback TCP, through the live network's listener and dials, for the handshake
// channel and pairing tests.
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
#include "platform/Dispatch/ThreadReaper.h"
#include "testsupport/Condition.h"
#include "testsupport/PinnedTls.h"
#include "platform/Log/Logger.h"
#include "platform/Network/Network.h"

namespace ferrovel::testing {

constexpr auto waitLimit = std::chrono::seconds(10);

// The shared bounded wait on notified state.
using testsupport::Condition;

// A serial queue on its own thread that may be released from one of its own tasks (a channel
// released inside its callback takes its queue with it): the thread, which cannot wait for itself,
// is then joined by the reaper.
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
            platform::detail::ThreadReaper::process().adopt(std::move(thread_));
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
    bool isMainThread() const override { return false; }
    std::shared_ptr<platform::Clock> clock() override { return nullptr; }
};

// Each Mac's own identity and the fingerprint its peers pin, from the shared pinned TLS fixture.
using testsupport::TestIdentity;
using testsupport::makeTestIdentity;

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

// Waits, bounded, until a started connection is ready; the error that stopped it otherwise.
inline std::error_code waitUntilReady(const std::shared_ptr<platform::Connection>& connection) {
    using Kind = platform::ConnectionState::Kind;
    Condition poll;
    platform::ConnectionState state;
    bool settled = poll.waitFor([&] {
        state = connection->state();
        return state.kind == Kind::ready || state.kind == Kind::failed || state.kind == Kind::waiting ||
               state.kind == Kind::cancelled;
    });
    if (!settled)
        return std::make_error_code(std::errc::timed_out);
    if (state.kind == Kind::ready)
        return {};
    if (state.kind == Kind::cancelled)
        return std::make_error_code(std::errc::operation_canceled);
    return state.error ? state.error : std::make_error_code(std::errc::connection_aborted);
}

// A live network of its own and a real listener on 127.0.0.1 whose accepted connections are kept,
// unstarted, until the test takes them; dials go to it.
class Loopback {
public:
    Loopback(std::shared_ptr<platform::TlsOptions> listenerOptions, platform::DispatchQueueFactory& queues)
        : queue_(queues.makeQueue("loopback listener")) {
        auto parameters = platform::NetworkParameters::tcp(std::move(listenerOptions));
        parameters.localHost = "127.0.0.1";
        listener_ = network_->makeListener(parameters, 0);
        listener_->setNewConnectionHandler([state = state_](std::shared_ptr<platform::Connection> connection) {
            std::function<void(std::shared_ptr<platform::Connection>)> handler;
            {
                std::lock_guard lock(state->condition.mutex());
                handler = state->handler;
                if (!handler)
                    state->accepted.push_back(connection);
            }
            if (handler)
                handler(std::move(connection));
            state->condition.notify();
        });
        listener_->start(queue_);
    }
    ~Loopback() { listener_->cancel(); }

    const std::shared_ptr<platform::LiveNetwork>& network() const { return network_; }
    uint16_t port() const { return *listener_->port(); }
    // Hands each later accepted connection to `handler` (on the listener's queue) instead of keeping it.
    void onAccept(std::function<void(std::shared_ptr<platform::Connection>)> handler) {
        std::lock_guard lock(state_->condition.mutex());
        state_->handler = std::move(handler);
    }
    // An unstarted connection toward the listener.
    std::shared_ptr<platform::Connection> dial(std::shared_ptr<platform::TlsOptions> options) const {
        return network_->makeConnection(platform::NetworkEndpoint::hostPort("127.0.0.1", port()),
                                        platform::NetworkParameters::tcp(std::move(options)));
    }
    // The next connection the listener accepted, unstarted; null when none came within the limit.
    std::shared_ptr<platform::Connection> nextAccepted() {
        // The predicate runs under the condition's lock.
        bool arrived = state_->condition.waitFor([&] { return !state_->accepted.empty(); });
        if (!arrived)
            return nullptr;
        std::lock_guard lock(state_->condition.mutex());
        auto connection = state_->accepted.front();
        state_->accepted.pop_front();
        return connection;
    }

private:
    struct State {
        Condition condition;
        std::deque<std::shared_ptr<platform::Connection>> accepted;
        std::function<void(std::shared_ptr<platform::Connection>)> handler;
    };
    std::shared_ptr<platform::LiveNetwork> network_ = platform::LiveNetwork::make(
        {std::make_shared<platform::InProcessServiceDirectory>(), nullptr, 1});
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::shared_ptr<platform::Listener> listener_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Raw access to the far end of a channel's connection (started on a queue of its own).
struct RawPeer {
    std::shared_ptr<platform::Connection> connection;

    std::error_code write(const Bytes& bytes) {
        auto done = std::make_shared<std::promise<std::error_code>>();
        auto result = done->get_future();
        connection->send(bytes, [done](std::error_code e) { done->set_value(e); });
        if (result.wait_for(waitLimit) != std::future_status::ready)
            return std::make_error_code(std::errc::timed_out);
        return result.get();
    }
    // Exactly n bytes, or the error that stopped the read (ECONNRESET for the end of the stream).
    std::pair<std::error_code, Bytes> read(size_t n) {
        auto done = std::make_shared<std::promise<std::pair<std::error_code, Bytes>>>();
        auto result = done->get_future();
        connection->receive(n, n, [done, n](platform::NetworkBytes data, bool complete, std::error_code e) {
            if (!e && data.size() < n && complete)
                e = std::make_error_code(std::errc::connection_reset);
            done->set_value({e, std::move(data)});
        });
        if (result.wait_for(waitLimit) != std::future_status::ready) {
            close();
            return {std::make_error_code(std::errc::timed_out), {}};
        }
        return result.get();
    }
    // True when the other side closed the connection (reading hits its end), within the wait limit.
    bool seesClose() {
        auto [error, bytes] = read(1);
        return error && error != std::errc::timed_out;
    }
    void close() { connection->cancel(); }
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
