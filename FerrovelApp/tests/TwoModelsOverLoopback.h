// Two app models, each on a test environment of its own, whose keychains pin each other: one
// in-process service directory, loopback TLS, live queues whose one main queue the test drains.
// Model A can be made to lose sight of its peer for a while, as when the peer's advertisement is
// withdrawn.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/tests/ManagerHarness.h"
#include "FerrovelSecurityTransport/Pins/KeychainPinStore.h"
#include "FerrovelSecurityTransport/TXTRecord/DiscoveryTXT.h"
#include "platform/Dispatch/LiveDispatch.h"

namespace ferrovel::modeltest {

// A network whose browsers leave out the services whose record carries a hidden machine-ID hash; hiding or
// showing one reports the filtered list again on each browser's queue.
class HidingNetwork final : public platform::Network {
public:
    explicit HidingNetwork(std::shared_ptr<platform::Network> inner) : inner_(std::move(inner)) {}

    void setHidden(const std::string& machineIDHash, bool hidden) {
        std::vector<std::shared_ptr<Browser>> browsers;
        {
            std::lock_guard lock(state_->mutex);
            if (hidden)
                state_->hidden.insert(machineIDHash);
            else
                state_->hidden.erase(machineIDHash);
            // The list is copied under the lock and walked after it is released: redeliver takes
            // the same mutex, which is not recursive, so calling it inside the block would
            // deadlock.
            browsers = state_->browsers;
        }
        for (const auto& browser : browsers)
            browser->redeliver();
    }

    // While a service is hidden this Mac's dials go nowhere either, as when the Mac behind it left the
    // network (the tests give this network one peer).
    std::shared_ptr<platform::Connection> makeConnection(
        const platform::NetworkEndpoint& endpoint, const platform::NetworkParameters& parameters) override {
        // The endpoint itself is not looked at: one hidden hash is enough to send each new dial to
        // the dead port, whichever peer it was meant for. Once the set is empty again, dials pass
        // through unchanged. Connections made earlier are not touched.
        bool unreachable = false;
        {
            std::lock_guard lock(state_->mutex);
            unreachable = !state_->hidden.empty();
        }
        // Nothing listens on port 1 of the loopback address.
        return inner_->makeConnection(
            unreachable ? platform::NetworkEndpoint::hostPort("127.0.0.1", 1) : endpoint, parameters);
    }
    // Listeners and UDP flows pass straight through, so hiding changes only what browsers report
    // and where new connections go. A peer can still dial in to this side's listener.
    std::shared_ptr<platform::Listener> makeListener(const platform::NetworkParameters& parameters,
                                                     uint16_t port) override {
        return inner_->makeListener(parameters, port);
    }
    std::shared_ptr<platform::UdpFlow> makeUdpFlow(const platform::NetworkEndpoint& endpoint,
                                                   const platform::NetworkParameters& parameters) override {
        return inner_->makeUdpFlow(endpoint, parameters);
    }
    std::shared_ptr<platform::UdpListener> makeUdpListener(const platform::NetworkParameters& parameters,
                                                           uint16_t port) override {
        return inner_->makeUdpListener(parameters, port);
    }
    std::shared_ptr<platform::DnsSdBrowser> makeBrowser(
        const std::string& type, const std::string& domain,
        const platform::NetworkParameters& parameters) override {
        // Built with make_shared because Browser calls shared_from_this, which throws when no
        // shared_ptr owns the object.
        auto browser = std::make_shared<Browser>(inner_->makeBrowser(type, domain, parameters), state_);
        std::lock_guard lock(state_->mutex);
        state_->browsers.push_back(browser);
        return browser;
    }
    std::shared_ptr<platform::PathMonitor> makePathMonitor() override { return inner_->makePathMonitor(); }

private:
    class Browser;
    // Shared by the network and its browsers. The one mutex guards the hidden set, the browser
    // list and also each Browser's handler, queue and last results, so a filter pass sees one
    // consistent set of hashes.
    struct State {
        std::mutex mutex;
        std::set<std::string> hidden;
        std::vector<std::shared_ptr<Browser>> browsers;
    };
    // Stands between the inner browser and the caller's handler: it keeps the inner browser's
    // latest full list and passes on only the entries that are not hidden. The full list can then
    // be filtered again whenever the hidden set changes, without a new report from the network.
    class Browser final : public platform::DnsSdBrowser, public std::enable_shared_from_this<Browser> {
    public:
        Browser(std::shared_ptr<platform::DnsSdBrowser> inner, std::shared_ptr<State> state)
            : inner_(std::move(inner)), state_(std::move(state)) {}
        void setResultsHandler(ResultsHandler handler) override {
            {
                std::lock_guard lock(state_->mutex);
                // Stored before the inner browser gets its callback, so a first report finds the
                // handler in place.
                handler_ = handler;
            }
            // The callback holds the browser weakly. This object owns the inner browser, so a
            // strong reference kept in there would form a cycle, and a report that comes after the
            // browser is gone is simply dropped.
            inner_->setResultsHandler([weak = std::weak_ptr<Browser>(shared_from_this())](
                                          const std::vector<platform::DnsSdBrowseResult>& results) {
                if (const auto self = weak.lock())
                    self->deliver(results);
            });
        }
        void setStateUpdateHandler(StateHandler handler) override { inner_->setStateUpdateHandler(handler); }
        void start(std::shared_ptr<platform::DispatchQueue> queue) override {
            {
                std::lock_guard lock(state_->mutex);
                // Copied before the move below, and before the inner browser runs, so redeliver
                // has a queue from the first report on. Until start is called the queue is null
                // and redeliver does nothing.
                queue_ = queue;
            }
            inner_->start(std::move(queue));
        }
        void cancel() override {
            {
                std::lock_guard lock(state_->mutex);
                // Clearing the handler silences redeliveries too: the network's list still holds
                // this browser, and a later setHidden still queues a pass for it, but deliver then
                // finds nothing to call.
                handler_ = nullptr;
            }
            inner_->cancel();
        }
        // On the browser's queue, as the inner browser reports.
        void deliver(const std::vector<platform::DnsSdBrowseResult>& results) {
            ResultsHandler handler;
            std::vector<platform::DnsSdBrowseResult> shown;
            {
                std::lock_guard lock(state_->mutex);
                // Kept unfiltered, so that a hidden service can come back. If the inner browser
                // reports X and Y while X is hidden, the handler gets Y alone; after setHidden(X,
                // false) the redelivery filters the same stored pair again and hands over both.
                last_ = results;
                handler = handler_;
                for (const auto& result : results)
                    if (!isHidden(result))
                        shown.push_back(result);
            }
            // Called with the lock released, on copies taken under it, so a handler may cancel the
            // browser or hide another service without deadlocking on the shared mutex.
            if (handler)
                handler(shown);
        }
        void redeliver() {
            std::shared_ptr<platform::DispatchQueue> queue;
            {
                std::lock_guard lock(state_->mutex);
                queue = queue_;
            }
            // The stored list is read when the queued task runs, not when it is posted, so a
            // report that arrives in between is not overwritten by an older one. A browser that
            // was started but has had no report yet delivers an empty list.
            if (queue)
                queue->async([weak = weak_from_this()] {
                    if (const auto self = weak.lock()) {
                        std::vector<platform::DnsSdBrowseResult> results;
                        {
                            std::lock_guard lock(self->state_->mutex);
                            results = self->last_;
                        }
                        // Needs the local copy and the closed scope above: deliver locks the mutex
                        // itself and assigns to last_, the very member the results came from.
                        self->deliver(results);
                    }
                });
        }

    private:
        // Under the state's lock.
        bool isHidden(const platform::DnsSdBrowseResult& result) const {
            // A service without a TXT record, or whose record yields no hash, cannot be matched
            // and is shown whatever is hidden.
            if (!result.txt)
                return false;
            const auto hash = DiscoveryTXT::machineIDHash(*result.txt);
            return hash && state_->hidden.contains(*hash);
        }
        std::shared_ptr<platform::DnsSdBrowser> inner_;
        std::shared_ptr<State> state_;
        ResultsHandler handler_;
        std::shared_ptr<platform::DispatchQueue> queue_;
        std::vector<platform::DnsSdBrowseResult> last_;
    };

    std::shared_ptr<platform::Network> inner_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct TwoModelsOverLoopback : ::testing::Test {
    // Both models run on this one factory, and a single drain of its main queue serves them both.
    std::shared_ptr<platform::LiveDispatchQueueFactory> live =
        std::make_shared<platform::LiveDispatchQueueFactory>(4);
    platform::TestEnvironment testA = platform::makeTestEnvironment(true);
    platform::TestEnvironment testB = platform::makeTestEnvironment();
    // Wraps the network of testA, so it must stay declared after it. Only model A is given the
    // wrapper; B uses the inner network directly and keeps seeing A while A has lost sight of B.
    std::shared_ptr<HidingNetwork> networkA = std::make_shared<HidingNetwork>(testA.network);
    std::shared_ptr<PairingViewModel> a;
    std::shared_ptr<PairingViewModel> b;
    // Adds to a model's options (given its machine ID) before it is built; none: as they are.
    std::function<void(PairingViewModel::Options&, const std::string& id)> configureOptions;

    TwoModelsOverLoopback() {
        SettingsDefaults::registerInto(*testA.defaults);
        SettingsDefaults::registerInto(*testB.defaults);
    }
    ~TwoModelsOverLoopback() override { shutDown(); }
    void shutDown() {
        // The models go first, then the main queue is drained so that work they left there still
        // runs, and only then do the queues stop. The drain has to come before the factory's own
        // shutdown.
        a.reset();
        b.reset();
        pump();
        live->shutDown();
    }

    // "m-a" sorts first, so A is the side that dials. Both pin each other before either browses.
    void makeModels() {
        a = make(testA, networkA, "m-a", "Attic");
        b = make(testB, testA.network, "m-b", "Studio");
        // Each pin needs the other model's fingerprint, so both models must exist before either
        // pin is added. The refreshes wait until both stores are filled, so neither side acts on
        // its pin while the other still lacks one.
        a->pinStore()->add(PinnedPeer{"m-b", *b->fingerprint(), "Studio"});
        b->pinStore()->add(PinnedPeer{"m-a", *a->fingerprint(), "Attic"});
        a->refreshPairedPeers();
        b->refreshPairedPeers();
    }
    std::shared_ptr<PairingViewModel> make(const platform::TestEnvironment& test,
                                           std::shared_ptr<platform::Network> network, const std::string& id,
                                           const std::string& host) {
        // A copy of the test environment with three parts replaced. Queues and clock come from the
        // same live factory, so that times a model reads and the timers it sets run on one clock.
        platform::Environment environment = test.environment();
        environment.queues = live;
        environment.clock = live->clock();
        environment.network = std::move(network);
        PairingViewModel::Options options{[host] { return std::optional<std::string>(host); }};
        // Runs after the host name is set, so a test can replace that option as well as add
        // others.
        if (configureOptions)
            configureOptions(options, id);
        auto model = PairingViewModel::make(environment, id, options);
        // Does not stop the test: a model without a session manager is still returned, and the
        // failure is only recorded.
        EXPECT_TRUE(model->sessionManager());
        return model;
    }

    // One 1000 x 800 screen whose hardware carries the UUID.
    static void giveOneScreen(platform::TestEnvironment& test, const std::string& uuid) {
        using Info = platform::EventSystem::DisplayInfo;
        test.events->setDisplays({Info{1, 0, 0, 1000, 800, std::nullopt, 0, true,
                                       platform::EventSystem::DisplayHardware{uuid, 1, 2, 3}}});
    }

    void pump() const { live->drainMainQueue(); }
    template <typename P>
    bool pumpUntil(P predicate, std::chrono::milliseconds bound = std::chrono::milliseconds(20'000)) {
        // The main queue is drained by the polling thread itself, so the models' main-queue work
        // moves forward only while a test is inside a pump. A plain sleep in a test would hold
        // both models up.
        return managertest::pumpUntil([this] { pump(); }, predicate, bound);
    }
    static bool published(const PairingViewModel& model, const std::string& peer, PeerStatus status) {
        const auto entry = model.peerStatuses().find(peer);
        // A peer that has no entry counts as not having the status, so this can be polled before
        // the first status is published.
        return entry != model.peerStatuses().end() && entry->second == status;
    }
    // Both models publish each other input-ready.
    bool linked() {
        // Both directions are checked in the same round, so a link that one side has already
        // dropped again does not pass on its earlier status.
        return pumpUntil([&] {
            return published(*a, "m-b", PeerStatus::inputReady) &&
                   published(*b, "m-a", PeerStatus::inputReady);
        });
    }
};

}  // namespace ferrovel::modeltest
