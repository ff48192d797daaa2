// Helpers shared by the discovery tests that cross a real network boundary.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "FerrovelNet/Discovery/PeerDiscovery.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "testsupport/PinnedTls.h"

namespace ferrovel::discoverytest {

using namespace std::chrono_literals;

// The latest peer list a discovery reported, waited on from the test's thread.
class PeerLists {
public:
    PeerDiscovery::ChangeHandler handler() {
        return [this](const std::vector<DiscoveredPeer>& peers) {
            {
                std::lock_guard lock(mutex_);
                latest_ = peers;
                ++count_;
            }
            cv_.notify_all();
        };
    }
    // Waits until some reported list holds a peer satisfying `match`; returns it.
    std::optional<DiscoveredPeer> waitFor(const std::function<bool(const DiscoveredPeer&)>& match,
                                          std::chrono::milliseconds bound = 10000ms) {
        std::unique_lock lock(mutex_);
        std::optional<DiscoveredPeer> found;
        cv_.wait_for(lock, bound, [&] {
            for (const auto& peer : latest_)
                if (match(peer))
                    found = peer;
            return found.has_value();
        });
        return found;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<DiscoveredPeer> latest_;
    size_t count_ = 0;
};

// Inbound connections of an advertiser: started on the discovery queue and kept with their provider.
struct Inbound {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::shared_ptr<platform::Connection>, FingerprintProvider>> connections;
    std::vector<platform::ConnectionState> states;

    PeerDiscovery::InboundHandler handler(std::shared_ptr<platform::DispatchQueue> queue) {
        return [this, queue](std::shared_ptr<platform::Connection> connection, FingerprintProvider provider) {
            connection->setStateUpdateHandler([this](const platform::ConnectionState& s) {
                std::lock_guard lock(mutex);
                states.push_back(s);
                cv.notify_all();
            });
            connection->start(queue);
            std::lock_guard lock(mutex);
            connections.emplace_back(std::move(connection), std::move(provider));
            cv.notify_all();
        };
    }
    bool waitReady(std::chrono::milliseconds bound = 10000ms) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, bound, [&] {
            for (const auto& s : states)
                if (s.kind == platform::ConnectionState::Kind::ready)
                    return true;
            return false;
        });
    }
    void cancelAll() {
        std::lock_guard lock(mutex);
        for (auto& [connection, _] : connections) {
            connection->setStateUpdateHandler(nullptr);
            connection->cancel();
        }
    }
};

using testsupport::makeTestIdentity;
using testsupport::TestIdentity;

// Dials a discovered peer's service endpoint with options pinned to `expected`, and waits for ready.
inline bool dialPinned(platform::Network& network, platform::DispatchQueueFactory& queues,
                       const platform::NetworkEndpoint& endpoint, const TestIdentity& self,
                       const TestIdentity& expected, std::shared_ptr<platform::Connection>& out) {
    auto tls = testsupport::pinnedTlsOptions(self, expected.fingerprint, queues);
    out = network.makeConnection(endpoint, platform::NetworkParameters::tcp(tls));
    auto state = std::make_shared<std::pair<std::mutex, std::vector<platform::ConnectionState>>>();
    auto cv = std::make_shared<std::condition_variable>();
    out->setStateUpdateHandler([state, cv](const platform::ConnectionState& s) {
        std::lock_guard lock(state->first);
        state->second.push_back(s);
        cv->notify_all();
    });
    out->start(queues.makeQueue("app.ferrovel.control"));
    std::unique_lock lock(state->first);
    return cv->wait_for(lock, 10000ms, [&] {
        return !state->second.empty() && state->second.back().kind == platform::ConnectionState::Kind::ready;
    });
}

}  // namespace ferrovel::discoverytest
