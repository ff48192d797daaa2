// This Mac's network link context reaching peers through the manager and through each session's tick.
#include <gtest/gtest.h>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/tests/ManagerTestSupport.h"
#include "platform/Dispatch/ManualDispatch.h"

namespace ferrovel {
namespace {

std::vector<NetworkLinkContext> contextsIn(const std::vector<ControlMessage>& messages) {
    std::vector<NetworkLinkContext> contexts;
    for (const auto& message : messages)
        if (const auto* sent = std::get_if<control::NetworkContext>(&message.payload))
            contexts.push_back(sent->context);
    return contexts;
}

TEST(ManagerNetworkContext, EachDistinctContextReachesAPeerThatTakesItOnceWhicheverPathSendsIt) {
    auto queues = std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    auto manager = managertest::makeManager("machine-a", queues);
    auto taker = managertest::ChannelSession::make(manager, "machine-b", CapabilityFlags::networkContext);
    auto older = managertest::ChannelSession::make(manager, "machine-c", CapabilityFlags::arrangement);
    const NetworkLinkContext wifi{NetworkLinkKind::wifi, std::string("Office")};
    const NetworkLinkContext wired{NetworkLinkKind::ethernet, std::nullopt};

    // The tick tells the peer the context it has not heard yet: the unknown one at first.
    queues->advance(3'000'000'000);
    EXPECT_EQ(contextsIn(taker.takeSent()), std::vector<NetworkLinkContext>{NetworkLinkContext::unknown()});
    manager->setLocalNetworkContext(NetworkLinkContext::unknown());
    EXPECT_TRUE(contextsIn(taker.takeSent()).empty()) << "unchanged context sent again";

    manager->setLocalNetworkContext(wifi);
    EXPECT_EQ(manager->localNetworkContext(), wifi);
    EXPECT_EQ(contextsIn(taker.takeSent()), std::vector<NetworkLinkContext>{wifi});
    queues->advance(10'000'000'000);
    manager->setLocalNetworkContext(wifi);
    EXPECT_TRUE(contextsIn(taker.takeSent()).empty()) << "the tick or a repeated set sent it twice";

    // A change the tick would also notice goes out once, by whichever path comes first.
    manager->setLocalNetworkContext(wired);
    queues->advance(10'000'000'000);
    EXPECT_EQ(contextsIn(taker.takeSent()), std::vector<NetworkLinkContext>{wired});

    // A session that is not established is told nothing, and learns the context once it is.
    taker.session->withLock([](PeerSession::Core& core) { core.phase = PeerSessionPhase::idle; });
    manager->setLocalNetworkContext(wifi);
    EXPECT_TRUE(contextsIn(taker.takeSent()).empty());

    EXPECT_TRUE(contextsIn(older.takeSent()).empty()) << "a peer without the capability was told";
    for (auto& session : manager->registeredSessions())
        session->stop(false, false);
    queues->runUntilIdle();
}

}  // namespace
}  // namespace ferrovel
