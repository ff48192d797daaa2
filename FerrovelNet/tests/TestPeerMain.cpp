// ferrovel_test_peer: one Mac's session manager in a process of its own, for tests that run two Macs
// as two processes. Everything lives in a live environment built here; identity, pins and tombstones
// are kept under $HOME (the keychain and defaults folders follow XDG_DATA_HOME and XDG_CONFIG_HOME),
// so a restarted peer is the same Mac. Commands come on standard input and events go to standard
// output, one JSON object a line (TestPeerProtocol.h); the log goes to standard error.
//
//   ferrovel_test_peer --machine-id ID --name NAME [--port N] [--lossy-udp] [--mdns] [--echo-clipboard]
//
// Two processes on one host share /etc/machine-id, so the machine ID and name have no default.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <thread>

#include "FerrovelNet/Discovery/PeerDiscovery.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/Mesh/MeshIntroductionLedger.h"
#include "FerrovelNet/Mesh/UnpairTombstoneBook.h"
#include "FerrovelNet/Session/PeerSession.h"
#include "FerrovelNet/tests/PeerSessionInputEvents.h"
#include "FerrovelNet/tests/PeerSessionRecordingSink.h"
#include "FerrovelNet/tests/PeerSessionRoutedNetwork.h"
#include "FerrovelNet/tests/TestPeerProtocol.h"
#include "FerrovelSecurityTransport/Identity/IdentityFactory.h"
#include "FerrovelSecurityTransport/Pins/KeychainPinStore.h"
#include "platform/Environment/Environment.h"
#include "platform/Network/DnsSd.h"
#include "testsupport/LossyUdpRelay.h"

using namespace ferrovel;
using nlohmann::json;

namespace {

// These names are the lookup keys in the keychain. A process restarted with the same keychain
// folder finds its earlier identity and pins through them, so changing one makes the peer come up
// as a different Mac or without its pins. Pins and unpair notices use separate services, so
// removing a peer's pin leaves its notice in place.
constexpr const char* identityLabel = "app.ferrovel.test-peer.identity";
constexpr const char* pinService = "app.ferrovel.test-peer.pins";
constexpr const char* unpairNoticeService = "app.ferrovel.test-peer.unpair-notices";

// Events go out whole, one a line, from whichever thread raised them.
class Events {
public:
    // The text is built before the lock is taken, so threads wait on each other only for the
    // write. The lock covers the line, its newline and the flush together, otherwise two events
    // could mix on one line.
    void emit(json event) {
        // dump() throws on a string that is not valid UTF-8, so callers turn raw bytes into hex
        // before they put them in an event.
        std::string line = event.dump();
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        // Standard output to a pipe is normally block buffered. Without the flush a reader could
        // wait for an event that is still sitting in the buffer.
        std::fflush(stdout);
    }
    void error(const std::string& message) { emit({{"event", "error"}, {"message", message}}); }

private:
    std::mutex mutex_;
};

// An empty machineID or name means the option was not given, and parse() refuses that. The port
// here is the one asked for; the one really in use is reported by the ready event.
struct Options {
    std::string machineID;
    std::string name;
    uint16_t port = 0;
    bool lossyUdp = false;
    bool mdns = false;
    bool echoClipboard = false;  // every clipboard text that arrives goes back to all peers
};

// Returns nothing and fills problem when an argument is wrong; main prints that text as an error
// event and exits with 2. An option given twice keeps its last value.
std::optional<Options> parse(int argc, char** argv, std::string& problem) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read the value as an
        // option. With --port at index 3 and 7000 at index 4, i becomes 4 here and the loop goes
        // on at 5.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc)
                return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--machine-id" || arg == "--name" || arg == "--port") {
            auto v = value();
            if (!v) {
                problem = arg + " needs a value";
                return std::nullopt;
            }
            if (arg == "--machine-id")
                options.machineID = *v;
            else if (arg == "--name")
                options.name = *v;
            else {
                // stoul throws for text that does not start as a number and for numbers too large
                // for it. Those errors and the range check below end in the same handler, so they
                // all give one message.
                try {
                    unsigned long port = std::stoul(*v);
                    // This must come before the cast to 16 bits, which would quietly turn 65536
                    // into 0.
                    if (port > 65535)
                        throw std::out_of_range("port");
                    options.port = static_cast<uint16_t>(port);
                } catch (const std::exception&) {
                    problem = "--port takes a number from 0 to 65535";
                    return std::nullopt;
                }
            }
        } else if (arg == "--lossy-udp") {
            options.lossyUdp = true;
        } else if (arg == "--mdns") {
            options.mdns = true;
        } else if (arg == "--echo-clipboard") {
            options.echoClipboard = true;
        } else {
            problem = "unknown argument " + arg;
            return std::nullopt;
        }
    }
    // An option given with an empty string counts as missing too.
    if (options.machineID.empty() || options.name.empty()) {
        problem = "--machine-id and --name are required";
        return std::nullopt;
    }
    return options;
}

// Among the first 400 datagrams one in four is dropped, one in ten sent twice and two held back
// behind the next two; the rest, and everything after, go through, so the last cumulative frame lands.
testsupport::LossyUdpRelay::Action lossySchedule(size_t index) {
    using Action = testsupport::LossyUdpRelay::Action;
    // The checks below run in order and the first match decides, so an index that fits two rules
    // gets the earlier one.
    if (index >= 400)
        return Action::forward;
    // Matches 3, 7, 11 and so on up to 399, which is 100 of the first 400.
    if (index % 4 == 3)
        return Action::drop;
    // Matches 4, 14, 24 and so on. These are all even while the dropped ones are odd, so the two
    // rules never meet and 40 datagrams are sent twice.
    if (index % 10 == 4)
        return Action::duplicate;
    // Neither 40 nor 41 leaves 3 when divided by 4 or 4 when divided by 10, so both get as far as
    // this check. Other numbers put here would have to pass the same two tests.
    if (index == 40 || index == 41)
        return Action::delayTwo;
    return Action::forward;
}

std::string releaseText(const ReleaseAction& release) {
    // The last branch takes every alternative not named above it. A new kind of release would
    // therefore still compile and be reported as "system key" until it gets a branch of its own.
    return std::visit(
        [](const auto& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, ReleaseAction::KeyUp>)
                return "key " + std::to_string(r.keyCode);
            else if constexpr (std::is_same_v<T, ReleaseAction::ButtonUp>)
                return "button " + std::to_string(r.number);
            else if constexpr (std::is_same_v<T, ReleaseAction::ClearModifier>)
                return "modifiers " + std::to_string(r.flags);
            else if constexpr (std::is_same_v<T, ReleaseAction::ScrollPhaseEnd>)
                return "scroll";
            else
                return "system key";
        },
        release.value);
}

json linkHealthJSON(const std::string& peer, const LinkHealth& health) {
    return {{"event", "linkHealth"},
            {"peer", peer},
            {"established", health.isEstablished()},
            {"drops", health.drops},
            {"redials", health.redials}};
}

// One Mac: its stores, its manager and its listener, over the environment.
class TestPeer {
public:
    // The order of construction matters: the identity comes before the pin stores that sign with
    // it, and the sink, the stores and the final choice of network come before the manager that
    // receives them. Nothing listens until start() is called. An exception thrown here reaches
    // main, which reports it and ends with status 1.
    TestPeer(const Options& options, platform::Environment& environment,
             std::shared_ptr<platform::ServiceDirectory> directory, Events& events)
        : options_(options), environment_(environment), directory_(std::move(directory)), events_(events) {
        factory_ = std::make_unique<IdentityFactory>(environment.keychain);
        // The first run creates the identity and later runs load it, which keeps the fingerprint
        // the same across restarts.
        identity_ = factory_->loadOrCreateSelfSigned(identityLabel, {});
        // Taken over the public key info, not the whole certificate. The ready event reports this
        // value in hex.
        fingerprint_ = TLSFingerprint::ofSPKI(identity_->spkiDER);
        const PinSigningIdentity signing{identityLabel, {}};
        pins_ = std::make_shared<KeychainPinStore>(pinService, std::nullopt, signing, environment.keychain,
                                                   *factory_);
        // A second store of the same kind under its own service. The tombstone book writes here,
        // so an unpair can drop the pin and still remember whom to notify.
        auto notices = std::make_shared<KeychainPinStore>(unpairNoticeService, std::nullopt, signing,
                                                          environment.keychain, *factory_);
        tombstones_ = std::make_shared<UnpairTombstoneBook>(
            notices, environment.defaults, UnpairTombstoneBook::defaultsKey, environment.clock);
        sink_ = std::make_shared<sessiontest::RecordingSink>();
        sink_->transitionFor = [](const Bytes& event) { return sessiontest::input::heldTransition(event); };
        // This hook and the next hold a bare this. The TestPeer must stay at one address and
        // outlive the calls, which is why main builds it in place and calls stop() before it is
        // destroyed.
        sink_->onCall = [this](const std::string& line) { sinkCall(line); };
        sink_->onInjected = [this](const sessiontest::RecordingSink::Injected& injected) {
            events_.emit({{"event", "sink"},
                          {"inject", testpeer::hex(injected.event)},
                          {"epoch", injected.motionEpoch},
                          {"dx", injected.cumulativeDX},
                          {"dy", injected.cumulativeDY}});
        };

        network_ = environment.network;
        // The wrapped network replaces the plain one before the manager and discovery are made, so
        // both are given it. Only a UDP route is installed on it.
        if (options.lossyUdp) {
            lossy_ = std::make_unique<sessiontest::ScheduledUdp>(lossySchedule);
            auto routed = std::make_shared<sessiontest::RoutedNetwork>(environment.network);
            routed->routeUdp(lossy_->route());
            network_ = routed;
        }
        // A local copy for the two clock functions below to capture by value, so they depend
        // neither on this object nor on the environment parameter.
        const auto clock = environment.clock;
        // The arguments are told apart by position alone: several are nullptr, and the two clock
        // functions look alike, uptime first and continuous second. Swapping those two would not
        // stand out, so check against the parameters of make() when changing this call.
        manager_ = PeerSessionManager::make(
            options.machineID, options.name, identity_->spkiDER, fingerprint_, identity_->identity, pins_,
            nullptr, tombstones_, std::make_shared<MeshIntroductionLedger>(environment.defaults), nullptr,
            nullptr, nullptr, sink_, nullptr,
            [clock] { return clock->uptimeNanos(); }, [clock] { return clock->continuousNanos(); },
            [] { return std::optional<std::string>(); }, environment.queues, network_);
        // Needs the manager, and comes before discovery exists, so the handlers are in place
        // before the first incoming connection can be accepted.
        installCallbacks();
        // The host function answers with the loopback address, which suits peers that run as
        // processes on one machine.
        discovery_ = PeerDiscovery::make(options.machineID, testpeer::serviceType, network_,
                                         environment.queues, [] { return std::string("127.0.0.1"); });
    }

    // Listens (and, with mDNS, browses); reports ready once the port is known.
    bool start() {
        // Set before advertising starts, so the service does not first go out without this name.
        discovery_->updateBroadcastName(options_.name);
        // The accept callback holds the manager weakly, so the listener does not keep it alive.
        std::weak_ptr<PeerSessionManager> weak = manager_;
        discovery_->startAdvertising(
            options_.port, identity_->identity,
            [weak](std::shared_ptr<platform::Connection> connection, FingerprintProvider fingerprint) {
                // A connection that arrives after the manager has gone is cancelled, not left open
                // with no owner.
                if (auto owner = weak.lock())
                    owner->accept(std::move(connection), std::move(fingerprint));
                else
                    connection->cancel();
            });
        if (options_.mdns) {
            // Each service found is resolved to the port it is dialed at. Only the events outlive
            // this Mac, so the callbacks hold nothing else.
            auto directory = directory_;
            auto queue = discovery_->queue();
            // A plain pointer is enough because main declares Events before the environment, so it
            // still exists when the last queue thread is joined.
            Events* events = &events_;
            // Each call carries the whole list it was given, and an empty list is reported too.
            // Resolving is started per peer and answers through its own callback, so a reader
            // should match resolved events by name.
            discovery_->startBrowsing([directory, queue, events](const std::vector<DiscoveredPeer>& peers) {
                json list = json::array();
                for (const auto& peer : peers) {
                    list.push_back(json{{"name", peer.name}, {"hash", peer.machineIDHash}});
                    directory->resolve(
                        peer.endpoint, queue,
                        [events, name = peer.name](std::vector<platform::NetworkEndpoint> found) {
                            // One service can give several resolved events, one for each endpoint,
                            // or none when the list is empty.
                            for (const auto& endpoint : found)
                                events->emit({{"event", "resolved"},
                                              {"name", name},
                                              {"host", endpoint.host},
                                              {"port", endpoint.port}});
                        });
                }
                events->emit({{"event", "discovered"}, {"peers", list}});
            });
        }  // The listener comes up on the discovery queue.
        std::optional<uint16_t> port;
        // The steady clock keeps the ten seconds right even if the system time is changed
        // meanwhile.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The port is read before the time is checked on each pass, so a port that appears during
        // the last sleep still counts. The loop ends with port empty only when the time has run
        // out.
        while (!(port = discovery_->advertisedPort()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // main reports this as "cannot listen" and still calls stop(), so a half-started listener
        // is closed.
        if (!port)
            return false;
        events_.emit(
            {{"event", "ready"}, {"port", *port}, {"fingerprint", testpeer::hex(fingerprint_.bytes)}});
        return true;
    }

    // False once the command was quit.
    bool run(const json& command) {
        // A command without "cmd" reads as the empty string and ends in the unknown command error.
        // A missing "peer" reads as empty as well.
        const std::string cmd = command.value("cmd", "");
        const std::string peer = command.value("peer", "");
        if (cmd == "connect") {
            auto port = command.value("port", 0);
            // There is no reply to this command itself. What becomes of the link shows in the
            // status, sas and linkHealth events raised by the callbacks.
            manager_->connect(peer,
                              platform::NetworkEndpoint::hostPort(command.value("host", "127.0.0.1"),
                                                                  static_cast<uint16_t>(port)),
                              std::nullopt);
        } else if (cmd == "confirm") {
            manager_->confirmPairing(peer);
        } else if (cmd == "refuse") {
            manager_->refusePairing(peer, PairingRefusalReason::userDeclined);
        } else if (cmd == "claim") {
            bool claimed = manager_->claimControl(peer, Point{0, 0}, ControlFeedOrigin::ordinary());
            // Sent for a refused claim as well, so each claim gets an answer.
            events_.emit({{"event", "claimed"}, {"peer", peer}, {"claimed", claimed}});
        } else if (cmd == "release") {
            manager_->releaseControl(peer, ControlFeedOrigin::ordinary());
        } else if (cmd == "input") {
            auto event = testpeer::fromHex(command.value("event", ""));
            // Returning true after the error keeps the peer running; false would end the process
            // loop as quit does.
            if (!event) {
                events_.error("input: the event is not hex");
                return true;
            }
            manager_->routeOutgoingInput(peer, *event, command.value("mustDeliver", false));
        } else if (cmd == "clipboard") {
            std::string text = command.value("text", "");
            // Goes to all peers, so a "peer" in the command is ignored here. The bytes are those
            // of the text itself, with no terminating zero.
            manager_->broadcastClipboard(testpeer::textUTI, Bytes(text.begin(), text.end()), false,
                                         ClipboardDirection::twoWay);
        } else if (cmd == "unpair") {
            // The tombstone first, so a peer that still pins this Mac is told to forget it.
            if (auto pinned = pins_->pinnedPeer(peer))
                tombstones_->add(*pinned);
            // Runs after the pin was read above, because the tombstone is made from the pin. A
            // peer that was not pinned gets no tombstone but is still disconnected.
            pins_->remove(peer);
            manager_->unpairAndDisconnect(peer);
        } else if (cmd == "summary") {
            summary();
        } else if (cmd == "quit") {
            // Nothing is stopped here. main leaves its loop and stops the peer the same way as
            // when standard input ends.
            return false;
        } else {
            events_.error("unknown command " + cmd);
        }
        return true;
    }

    // Stops listening and every session; the manager runs nothing once this returns.
    void stop() {
        // Discovery goes first, so the listener brings no new connections to a manager that is
        // stopping.
        discovery_->stop();
        manager_->stop();
    }

private:
    // The handlers hold a bare this, like the sink hooks, and rely on stop() having returned
    // before this object goes. They may run on queue threads, and writing through Events keeps
    // their lines whole.
    void installCallbacks() {
        auto& callbacks = manager_->callbacks();
        // The code goes out as a plain number, so leading zeros are not kept: a code of 42 is
        // written as 42. A reader that compares it with displayed digits must pad it.
        callbacks.onDisplaySAS.set([this](const std::string& peer, uint32_t code, const std::string& name,
                                          const std::string&) {
            events_.emit({{"event", "sas"}, {"peer", peer}, {"code", code}, {"name", name}});
        });
        callbacks.onStatusChange.set([this](const std::string& peer, PeerStatus status) {
            events_.emit({{"event", "status"}, {"peer", peer}, {"status", peerStatusName(status)}});
        });
        callbacks.onLinkHealthChange.set([this](const std::string& peer, const LinkHealth& health) {
            events_.emit(linkHealthJSON(peer, health));
        });
        callbacks.onClipboardUpdate.set(
            [this](const std::string& peer, const std::string& uti, const Bytes& data, bool) {
                // The echo is handed to the manager before the event is written, so a reader that
                // sees the clipboard event knows the echo has already been asked for.
                if (options_.echoClipboard)
                    manager_->broadcastClipboard(uti, data, false, ClipboardDirection::twoWay);
                // Clipboard bytes may be anything, while JSON strings must be UTF-8, hence the
                // hex.
                events_.emit(
                    {{"event", "clipboard"}, {"peer", peer}, {"uti", uti}, {"data", testpeer::hex(data)}});
            });
        // The peer unpaired this Mac: its pin goes, as the application's receiver drops it.
        callbacks.onPeerUnpaired.set([this](const std::string& peer) {
            // The pin goes before the event does, so a summary asked for after reading "unpaired"
            // no longer lists it. No tombstone is added, since the other side began this
            // unpairing.
            pins_->remove(peer);
            events_.emit({{"event", "unpaired"}, {"peer", peer}});
        });
        callbacks.onPeerSessionRetired.set([this](const std::string& peer) {
            events_.emit({{"event", "retired"}, {"peer", peer}});
        });
    }

    // Handles each line the sink records. Release lines also get the actions themselves, which the
    // line does not carry in this form, and each call is followed by a held event so the effect on
    // the trackers can be seen.
    void sinkCall(const std::string& line) {
        json event{{"event", "sink"}, {"call", line}};
        // True only when the line begins with this text: rfind with position 0 looks nowhere else.
        if (line.rfind("releases ", 0) == 0) {
            std::vector<ReleaseAction> released;
            {
                // Held just long enough to copy the new entries and move the mark. The text and
                // the events are made after it is released, so writing output does not hold up the
                // sink.
                std::lock_guard lock(sink_->mutex);
                // Copies what was added since the last time. If 3 releases were seen and the list
                // now has 5, entries 3 and 4 are copied and the mark becomes 5. This relies on the
                // list only growing.
                released.assign(sink_->released.begin() + static_cast<std::ptrdiff_t>(releasesSeen_),
                                sink_->released.end());
                releasesSeen_ = sink_->released.size();
            }
            json list = json::array();
            for (const auto& release : released)
                list.push_back(releaseText(release));
            event["released"] = list;
        }
        events_.emit(event);
        emitHeld();
    }

    // What every session's tracker holds down on this Mac for its peer.
    void emitHeld() {
        json held = json::object();
        for (const auto& session : manager_->registeredSessions()) {
            // The peer ID and the count are copied out under the session's lock, and the event is
            // written once all the locks are released.
            auto [peer, count] = session->withLock([](PeerSession::Core& core) {
                // find() leaves the tracker as it is, where indexing would add an empty entry. A
                // peer with nothing held is reported as 0, not left out.
                auto found = core.tracker.held.find(core.peerID);
                return std::pair{core.peerID,
                                 found == core.tracker.held.end() ? size_t{0} : found->second.size()};
            });
            held[peer] = count;
        }
        events_.emit({{"event", "held"}, {"held", held}});
    }

    void summary() {
        // The motion stream each session sends (its epoch and the totals so far), and the features
        // its peer has advertised on this link: none until the peer's capabilities have arrived.
        json motion = json::object();
        json capabilities = json::object();
        for (const auto& session : manager_->registeredSessions()) {
            // All three values are read under one lock, so the epoch and the totals belong to the
            // same moment. Each session is locked in turn, so different peers may be a little
            // apart.
            auto [peer, sent, flags] = session->withLock([](PeerSession::Core& core) {
                return std::tuple{
                    core.peerID,
                    json{{"epoch", core.motionEpoch}, {"dx", core.cumulativeDX}, {"dy", core.cumulativeDY}},
                    core.peerCapabilities};
            });
            motion[peer] = sent;
            capabilities[peer] = flags;
        }
        // Taken after the sessions were read, so the two views can differ slightly.
        auto summaries = manager_->peerLinkSummaries();
        json peers = json::array();
        for (const auto& peer : summaries.peers) {
            auto pinned = pins_->pinnedPeer(peer.machineID).has_value();
            // A peer known to the manager but without a registered session gets an empty motion
            // object and capabilities 0, and one without a status gets "none".
            peers.push_back({{"peer", peer.machineID},
                             {"status", peer.status ? peerStatusName(*peer.status) : "none"},
                             {"pinned", pinned},
                             {"drops", peer.linkHealth.drops},
                             {"redials", peer.linkHealth.redials},
                             {"motion", motion.value(peer.machineID, json::object())},
                             {"capabilities", capabilities.value(peer.machineID, uint64_t{0})}});
        }

        // Listed apart from the peers, so a pin still shows when the manager has no summary for
        // that Mac.
        json pinned = json::array();
        for (const auto& pin : pins_->load())
            pinned.push_back(pin.machineID);
        events_.emit({{"event", "summary"}, {"peers", peers}, {"pins", pinned}});
    }

    Options options_;
    // Owned by main, as is Events below; both must outlive this object.
    platform::Environment& environment_;
    std::shared_ptr<platform::ServiceDirectory> directory_;
    Events& events_;
    // Members are destroyed in reverse order, so the factory, which the pin stores were given by
    // reference, goes after this object's hold on them.
    std::unique_ptr<IdentityFactory> factory_;
    // Optional because it is filled in the constructor body, once the factory exists. It is set
    // before anything reads it.
    std::optional<SelfSignedIdentity> identity_;
    TLSFingerprint fingerprint_;
    std::shared_ptr<KeychainPinStore> pins_;
    std::shared_ptr<UnpairTombstoneBook> tombstones_;
    std::shared_ptr<sessiontest::RecordingSink> sink_;
    std::unique_ptr<sessiontest::ScheduledUdp> lossy_;  // outlives the manager's flows through it
    // The environment's own network, or the routed one that sends UDP through the lossy relay.
    std::shared_ptr<platform::Network> network_;
    std::shared_ptr<PeerSessionManager> manager_;
    // Declared last and so released first, the same order in which stop() shuts things down.
    std::shared_ptr<PeerDiscovery> discovery_;
    size_t releasesSeen_ = 0;  // guarded by the sink's mutex
};

}  // namespace

int main(int argc, char** argv) {
    // Declared first so that it is destroyed last: queue threads can write events until the
    // environment has shut down.
    Events events;
    std::string problem;
    auto options = parse(argc, argv, problem);
    if (!options) {
        events.error(problem);
        // Exit status 2 means wrong arguments, 1 means the peer could not be made or could not
        // listen, and 0 is a normal end.
        return 2;
    }
    platform::LiveEnvironmentOptions environmentOptions;
    environmentOptions.queueThreads = 3;
    // Without mDNS the listener is advertised in a directory of this process alone.
    std::shared_ptr<platform::ServiceDirectory> directory;
    if (options->mdns)
        directory = platform::AvahiServiceDirectory::make();
    else
        directory = std::make_shared<platform::InProcessServiceDirectory>();
    // The environment and the TestPeer share this one directory, so services found by browsing are
    // resolved in the place they came from.
    environmentOptions.directory = directory;
    platform::Environment environment = platform::makeLiveEnvironment(environmentOptions);
    int status = 0;
    {
        // The inner block destroys the peer before the environment it refers to is shut down. The
        // optional lets a failed construction be reported and leaves nothing to stop.
        std::optional<TestPeer> peer;
        try {
            // Built in place, so the this pointer captured by its callbacks stays valid.
            peer.emplace(*options, environment, directory, events);
        } catch (const std::exception& error) {
            events.error(std::string("cannot make this Mac: ") + error.what());
            status = 1;
        }
        if (peer && !peer->start()) {
            events.error("cannot listen");
            status = 1;
        }
        std::string line;
        // A failed setup skips the loop without reading any input. The end of standard input ends
        // the peer like quit, so it does not linger when the controlling process closes the pipe.
        while (status == 0 && std::getline(std::cin, line)) {
            if (line.empty())
                continue;
            json command;
            try {
                command = json::parse(line);
            } catch (const json::exception& error) {
                // A bad line costs only itself: the error is reported and the next line is read.
                events.error(std::string("not JSON: ") + error.what());
                continue;
            }
            if (!peer->run(command))
                break;
        }
        // Also runs after a failed start(), when the manager exists and the listener may be partly
        // up.
        if (peer)
            peer->stop();
    }
    // Then the queue threads, joined: nothing runs after this.
    environment.shutDown();
    return status;
}
