/*
 * Builds two PeerSession objects in one process, puts them straight into the session phase without
 * a handshake, and lets a test step them by hand. What a session sends goes through its
 * ControlChannel into a FakeConnection; sent() runs the queues and decodes the new frames, and
 * relay() passes them to deliver(), which calls the other session's handler directly, so the
 * receiver's channel takes no part. Both Macs share one queue factory and therefore one clock,
 * while owner, stores, pins and connection are separate for each.
 */
#pragma once
// Two established sessions of one link, each seen from its own Mac, whose control channels run over
// connections the test drives: what a session sends is read back as messages, and relay() hands them
// to the other session's handlers of the arrangement, clipboard and drag kinds. All queues are manual.
#include <memory>
#include <string>
#include <vector>

#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Channels/LengthPrefixCodec.h"
#include "FerrovelNet/Mesh/ArrangementStore.h"
#include "FerrovelNet/tests/FakeNetwork.h"
#include "FerrovelNet/tests/PeerSessionHarness.h"

namespace ferrovel::sessiontest {

struct TopicMac {
    std::string machineID;
    std::string peerID;
    std::shared_ptr<RecordingOwner> owner;
    std::shared_ptr<InMemoryArrangementStore> store = std::make_shared<InMemoryArrangementStore>();
    std::shared_ptr<InMemoryPinStore> pins = std::make_shared<InMemoryPinStore>();
    std::shared_ptr<PeerSession> session;
    std::shared_ptr<testing::FakeConnection> connection;
    std::shared_ptr<ControlChannel> channel;
    // Index of the first entry in connection->sends that sent() has not decoded yet. Messages a
    // test takes with sent() are gone for relay(), which reads through the same index.
    size_t sendsRead = 0;
};

class TopicRig {
public:
    // Declared before the two Macs so that it exists when setUp() builds their channels and is
    // destroyed after them.
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    TopicMac a;
    TopicMac b;

    // `capabilities`: what each side advertises to the other. `roleOfA`: A's pairing role.
    explicit TopicRig(uint64_t capabilities, std::string idA = "machine-a", std::string idB = "machine-b",
                      DeviceRole roleOfA = DeviceRole::host) {
        // The IDs are mirrored: idA is A's own ID and the peer ID in B's session, and the reverse
        // for idB.
        setUp(a, idA, idB, capabilities, roleOfA);
        setUp(b, idB, idA, capabilities, DeviceRole::host);
    }
    ~TopicRig() {
        // The queues are manual, so whatever cancelling leaves on them has to be run here, in the
        // destructor body, while both Macs still exist.
        for (auto* mac : {&a, &b})
            if (mac->channel)
                mac->channel->cancel();
        queues->runUntilIdle();
    }

    // Every message the Mac's session sent since the last call.
    std::vector<ControlMessage> sent(TopicMac& mac) {
        // Work a session has put on a manual queue reaches the connection only when the queues
        // run, so they are drained before the sends are read.
        queues->runUntilIdle();
        std::vector<ControlMessage> messages;
        for (; mac.sendsRead < mac.connection->sends.size(); ++mac.sendsRead) {
            // A copy, because parse() takes frames off the front of the buffer until no whole one
            // is left. One send may hold several frames, but a frame split over two sends would be
            // lost, as each send gets a fresh buffer.
            Bytes buffer(mac.connection->sends[mac.sendsRead].content.begin(),
                         mac.connection->sends[mac.sendsRead].content.end());
            while (auto payload = LengthPrefixCodec::parse(buffer, LengthPrefixCodec::maxTLSFrame))
                messages.push_back(ControlMessage::decode(*payload));
        }
        return messages;
    }

    // Hands what each side sent to the other until neither sends more; the number of messages moved.
    size_t relay() {
        size_t moved = 0;
        // The cap ends an exchange in which the sessions keep answering each other. Reaching it
        // raises no failure; relay() just returns the count so far.
        for (int round = 0; round < 32; ++round) {
            // Both sides are read before either is delivered to, so replies wait for the next
            // round. If A sends one message and B answers with one, the rounds move 1, 1 and 0
            // messages and relay() returns 2.
            auto fromA = sent(a);
            auto fromB = sent(b);
            if (fromA.empty() && fromB.empty())
                break;
            for (auto& m : fromA)
                deliver(*b.session, m);
            for (auto& m : fromB)
                deliver(*a.session, m);
            // Counts what was read, including kinds that deliver() ignores.
            moved += fromA.size() + fromB.size();
        }
        return moved;
    }

    // The handlers of this topic's kinds, as the dispatcher calls them.
    static void deliver(PeerSession& session, const ControlMessage& m) {
        // as() gives null unless the message is of that kind, so at most one handler runs. A kind
        // not listed here is dropped silently.
        if (auto* p = m.as<control::DisplaySet>())
            session.handleDisplaySet(*p);
        else if (auto* p = m.as<control::Arrangement>())
            session.handleArrangement(*p);
        else if (auto* p = m.as<control::DisplayArrangement>())
            session.handleDisplayArrangement(*p);
        else if (auto* p = m.as<control::ClipboardUpdate>())
            session.handleClipboardUpdate(*p);
        else if (auto* p = m.as<control::ClipboardRequest>())
            session.handleClipboardRequest(*p);
        else if (auto* p = m.as<control::ClipboardBundle>())
            session.handleClipboardBundle(*p);
        else if (auto* p = m.as<control::ClipboardBundleOffer>())
            session.handleClipboardBundleOffer(*p);
        else if (auto* p = m.as<control::ClipboardBundleV2>())
            session.handleClipboardBundleV2(*p);
        else if (auto* p = m.as<control::ClipboardBundleOfferV2>())
            session.handleClipboardBundleOfferV2(*p);
        else if (auto* p = m.as<control::DragHandoff>())
            session.handleDragHandoff(*p);
        else if (auto* p = m.as<control::DragGesture>())
            session.handleDragGesture(*p);
    }

    // Returns a copy taken under the session's lock, so a test can look at it without holding the
    // lock. Later changes to the session do not show in it, though objects it points to, such as
    // the control channel, are still shared.
    static PeerSession::Core snapshot(TopicMac& mac) {
        return mac.session->withLock([](PeerSession::Core& core) { return core; });
    }

private:
    void setUp(TopicMac& mac, const std::string& self, const std::string& peer, uint64_t capabilities,
               DeviceRole role) {
        mac.machineID = self;
        mac.peerID = peer;
        mac.pins->add({peer, TLSFingerprint{}, "Peer"});
        SessionConfig config;
        config.selfMachineID = self;
        config.pinStore = mac.pins;
        config.arrangementStore = mac.store;
        auto clock = queues->clock();
        // The lambda holds its own copy of the clock handle and not the rig, so the session's time
        // is the time of the manual queues.
        config.now = [clock] { return clock->uptimeNanos(); };
        config.queues = queues;
        mac.owner = std::make_shared<RecordingOwner>(std::move(config));
        mac.session = PeerSession::make(peer, PeerSession::Origin::inboundSession(TLSFingerprint{}), role,
                                        nullptr, mac.owner);
        mac.owner->registerSession(mac.session);
        mac.connection = std::make_shared<testing::FakeConnection>();
        mac.channel = ControlChannel::make(mac.connection, *queues);
        // Incoming messages are ignored here because relay() brings them to the session without
        // using this channel.
        mac.channel->start([](const ControlMessage&) {});
        // Writes the established state directly. The capabilities are stored as the peer's, which
        // is how this session sees what the other side advertised.
        mac.session->withLock([&](PeerSession::Core& core) {
            core.phase = PeerSessionPhase::session;
            core.control = mac.channel;
            core.peerCapabilities = capabilities;
        });
    }
};

}  // namespace ferrovel::sessiontest
