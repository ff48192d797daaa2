#pragma once
// Helpers for tests that drive one session's control handling without a network: an effect sink that
// records every call as a short line, a bare session of a peer under a recording owner, and a fake
// control connection whose sent messages can be read back.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Channels/LengthPrefixCodec.h"
#include "FerrovelNet/tests/SentControlMessages.h"
#include "FerrovelNet/EdgeCrossing/RemoteEffectSink.h"
#include "FerrovelNet/tests/FakeNetwork.h"
#include "FerrovelNet/tests/PeerSessionHarness.h"
#include "FerrovelNet/tests/PeerSessionRecordingSink.h"

namespace ferrovel::sessiontest {


// A session of `peer` under `owner`, registered, in phase session with a main-key link, holding a
// control channel over a fake connection. Never started: nothing dials.
struct BareSession {
    std::shared_ptr<PeerSession> session;
    std::shared_ptr<testing::FakeConnection> connection;

    // Without a channel (withChannel false) nothing is sent, so sessions can be driven from several
    // threads at once.
    static BareSession make(const std::shared_ptr<RecordingOwner>& owner, const std::string& peer,
                            bool registered = true,
                            PeerSession::Origin origin = PeerSession::Origin::outbound(
                                platform::NetworkEndpoint::hostPort("127.0.0.1", 9)),
                            bool withChannel = true) {
        BareSession bare;
        bare.session = PeerSession::make(peer, std::move(origin), DeviceRole::host, nullptr, owner);
        std::shared_ptr<ControlChannel> channel;
        if (withChannel) {
            bare.connection = std::make_shared<testing::FakeConnection>();
            channel = ControlChannel::make(bare.connection, bare.session->controlQueue());
            channel->startAdopted([](const ControlMessage&) {});
        }
        bare.session->withLock([&](PeerSession::Core& core) {
            core.phase = PeerSessionPhase::session;
            core.control = channel;
            core.controlConn = bare.connection;
            core.link = LinkState::inputReady;
        });
        if (registered)
            owner->registerSession(bare.session);
        return bare;
    }

    // The control messages written so far, oldest first; forgets them.
    std::vector<ControlMessage> takeSent() { return testing::takeSentControlMessages(*connection); }
    std::vector<std::string> takeSentLabels() { return testing::takeSentControlLabels(*connection); }
};

}  // namespace ferrovel::sessiontest
