/*
 * Stands in for the network by recording each request and completing it only when the test asks.
 * FakeNetwork keeps every connection and flow it makes, so a test can fetch the object that the
 * code under test is using and drive it. Completions go through the queue given to start() and do
 * not run inside the test's own call, so start() has to come before any delivery. The recorded
 * requests, counters and state are public for tests to inspect or set.
 */
#pragma once
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Network/Network.h"

// A network of fakes for code above the platform layer: nothing touches a socket, and the test
// decides when each read and send completes.

namespace ferrovel::testsupport {

// A connection the test drives: it records what the channel asks of it and delivers reads and send
// completions on the queue it was started on when the test says so.
class FakeConnection final : public platform::Connection {
public:
    // A read waiting for deliver(). The two lengths are recorded for the test to check; deliver()
    // does not hold the data to them.
    struct Receive {
        size_t minimum;
        size_t maximum;
        ReceiveCompletion completion;
    };
    struct Send {
        platform::NetworkBytes content;
        SendCompletion completion;
    };

    explicit FakeConnection(
        platform::NetworkEndpoint endpoint = platform::NetworkEndpoint::hostPort("10.0.0.2", 7000),
        platform::NetworkParameters parameters = {})
        : endpoint_(std::move(endpoint)), parameters(std::move(parameters)) {}

    const platform::NetworkEndpoint& endpoint() const override { return endpoint_; }
    std::optional<platform::NetworkEndpoint> remoteEndpoint() const override { return endpoint_; }
    std::optional<platform::NetworkEndpoint> localEndpoint() const override { return std::nullopt; }
    // Only stored: nothing in this class calls it, so a test that wants a state change seen calls
    // stateHandler itself.
    void setStateUpdateHandler(StateHandler handler) override { stateHandler = std::move(handler); }
    platform::ConnectionState state() const override { return state_; }
    // Does not move the state on; it stays at setup until the test sets state_ or cancel() runs.
    void start(std::shared_ptr<platform::DispatchQueue> queue) override {
        ++startCount;
        queue_ = std::move(queue);
    }
    std::shared_ptr<platform::DispatchQueue> queue() const override { return queue_; }
    void receive(size_t minimumLength, size_t maximumLength, ReceiveCompletion completion) override {
        receives.push_back({minimumLength, maximumLength, std::move(completion)});
    }
    // Several threads may send at once, as on a live connection.
    void send(platform::NetworkBytes content, SendCompletion completion) override {
        std::lock_guard guard(sendsLock);
        sends.push_back({std::move(content), std::move(completion)});
    }
    void cancel() override {
        ++cancelCount;
        // Set before the reads complete, so a completion that asks for the state already sees
        // cancelled. Each deliver() takes one read off the front, which ends the loop; before
        // start() there is no queue and the reads stay recorded.
        state_ = platform::ConnectionState::cancelled();
        // Like the live connection: whatever is pending completes with ECANCELED.
        while (queue_ && !receives.empty())
            deliver({}, false, std::make_error_code(std::errc::operation_canceled));
    }
    std::optional<std::vector<uint8_t>> peerPublicKeyBytes() const override { return std::nullopt; }

    // Completes the oldest outstanding read with these bytes on the connection's queue.
    void deliver(platform::NetworkBytes data, bool isComplete = false, std::error_code error = {}) {
        if (receives.empty())
            throw std::logic_error("no read outstanding");
        // The read leaves the list before its completion is queued, so a completion that asks for
        // more data adds a new read behind those still waiting, and the next deliver() does not
        // meet the old one again.
        auto completion = std::move(receives.front().completion);
        receives.pop_front();
        queue_->async([completion = std::move(completion), data = std::move(data), isComplete,
                       error]() mutable { completion(std::move(data), isComplete, error); });
    }
    // Completes every recorded send on the queue.
    void completeSends(std::error_code error = {}) {
        // The completions run later on the queue, so one that sends again can take this lock once
        // the loop has let go of it. The entries stay in sends, and the test can still look at
        // their content afterwards.
        std::lock_guard guard(sendsLock);
        for (auto& s : sends)
            if (s.completion)
                queue_->async([c = std::move(s.completion), error] { c(error); });
    }

    platform::NetworkEndpoint endpoint_;
    platform::NetworkParameters parameters;
    platform::ConnectionState state_ = platform::ConnectionState::setup();
    std::shared_ptr<platform::DispatchQueue> queue_;
    StateHandler stateHandler;
    int startCount = 0;
    int cancelCount = 0;
    std::deque<Receive> receives;
    // Guards sends and nothing else. A test that reads sends while other threads may be sending
    // has to hold it too.
    std::mutex sendsLock;
    std::vector<Send> sends;
};

// A UDP flow the test drives.
class FakeUdpFlow final : public platform::UdpFlow {
public:
    FakeUdpFlow(platform::NetworkEndpoint endpoint, platform::NetworkParameters parameters)
        : endpoint_(std::move(endpoint)), parameters(std::move(parameters)) {}
    const platform::NetworkEndpoint& endpoint() const override { return endpoint_; }
    std::optional<platform::NetworkEndpoint> remoteEndpoint() const override { return endpoint_; }
    std::optional<platform::NetworkEndpoint> localEndpoint() const override { return std::nullopt; }
    void setStateUpdateHandler(StateHandler handler) override { stateHandler = std::move(handler); }
    platform::NetworkState state() const override { return state_; }
    void start(std::shared_ptr<platform::DispatchQueue> queue) override {
        ++startCount;
        queue_ = std::move(queue);
    }
    std::shared_ptr<platform::DispatchQueue> queue() const override { return queue_; }
    void receiveMessage(ReceiveCompletion completion) override { receives.push_back(std::move(completion)); }
    // Keeps one receive outstanding that hands each delivered datagram to `handler` (on the queue,
    // there being no network thread here) until a delivery carries an error. The test keeps the flow
    // while it delivers.
    void receiveEachDatagram(DatagramHandler handler) override {
        // Each delivery uses up one recorded receive, and the next is recorded only after the
        // handler has returned on the queue. Two deliveries in a row therefore need a wait between
        // them. After an error nothing is recorded again, which ends the chain.
        receiveMessage([this, handler = std::move(handler)](std::vector<uint8_t> datagram, std::error_code error) {
            if (error)
                return;
            handler(datagram);
            receiveEachDatagram(handler);
        });
    }
    void send(std::vector<uint8_t> datagram, SendCompletion completion) override {
        // Recorded even when nextSendError makes the send fail, so sent lists attempts, not
        // successes.
        sent.push_back(datagram);
        // The error is copied now, so changing nextSendError later does not alter a completion
        // already queued.
        if (completion)
            queue_->async([completion, error = nextSendError] { completion(error); });
    }
    void sendReportingFailure(std::vector<uint8_t> datagram, SendCompletion onFailure) override {
        sent.push_back(datagram);
        // Success is silent here, unlike send(), which calls its completion either way.
        if (onFailure && nextSendError)
            queue_->async([onFailure, error = nextSendError] { onFailure(error); });
    }
    // Only counts the call: the state stays as it was and outstanding receives are not completed,
    // unlike FakeConnection::cancel().
    void cancel() override { ++cancelCount; }

    void setState(platform::NetworkState state) {
        // state() shows the new value at once, while the handler hears of it later on the queue.
        // The task carries its own copy of the value, so setting two states in quick succession
        // reports both. It holds a plain this, so the flow must outlive it.
        state_ = state;
        queue_->async([this, state] {
            if (stateHandler)
                stateHandler(state);
        });
    }
    void deliver(std::vector<uint8_t> datagram, std::error_code error = {}) {
        // A receive must be outstanding, as front() on an empty deque is undefined; the oldest one
        // is served first.
        auto completion = std::move(receives.front());
        receives.pop_front();
        queue_->async([completion = std::move(completion), datagram = std::move(datagram), error]() mutable {
            completion(std::move(datagram), error);
        });
    }

    platform::NetworkEndpoint endpoint_;
    platform::NetworkParameters parameters;
    platform::NetworkState state_ = platform::NetworkState::setup();
    std::shared_ptr<platform::DispatchQueue> queue_;
    StateHandler stateHandler;
    std::deque<ReceiveCompletion> receives;
    std::vector<std::vector<uint8_t>> sent;
    // Stays in force for every later send until the test changes it; the default value means
    // success.
    std::error_code nextSendError;
    int startCount = 0;
    int cancelCount = 0;
};

// Hands out fake connections and flows, remembering them.
class FakeNetwork final : public platform::Network {
public:
    std::shared_ptr<platform::Connection> makeConnection(
        const platform::NetworkEndpoint& endpoint, const platform::NetworkParameters& parameters) override {
        auto c = std::make_shared<FakeConnection>(endpoint, parameters);
        // The shared pointer kept here lets a test inspect a connection even after the code under
        // test has dropped it.
        connections.push_back(c);
        return c;
    }
    std::shared_ptr<platform::Listener> makeListener(const platform::NetworkParameters&, uint16_t) override {
        // Listeners, browsers and path monitors have no fake here, so code under test that asks
        // for one gets null.
        return nullptr;
    }
    std::shared_ptr<platform::UdpFlow> makeUdpFlow(const platform::NetworkEndpoint& endpoint,
                                                   const platform::NetworkParameters& parameters) override {
        auto f = std::make_shared<FakeUdpFlow>(endpoint, parameters);
        flows.push_back(f);
        return f;
    }
    std::shared_ptr<platform::UdpListener> makeUdpListener(const platform::NetworkParameters&,
                                                           uint16_t) override {
        return nullptr;
    }
    std::shared_ptr<platform::DnsSdBrowser> makeBrowser(const std::string&, const std::string&,
                                                        const platform::NetworkParameters&) override {
        return nullptr;
    }
    std::shared_ptr<platform::PathMonitor> makePathMonitor() override { return nullptr; }

    // In the order they were made, so connections[0] is the first one asked for.
    std::vector<std::shared_ptr<FakeConnection>> connections;
    std::vector<std::shared_ptr<FakeUdpFlow>> flows;
};

}  // namespace ferrovel::testsupport
