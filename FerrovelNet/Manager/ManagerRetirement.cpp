#include "FerrovelNet/Manager/ManagerRetirement.h"

#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Power/WakeEndpointStore.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

void ManagerRetirement::removePeerScreens(const std::string& peerMachineID) {
    if (removePeerScreenEntries(peerMachineID))
        refreshMeshConfiguration();
}

void ManagerRetirement::disconnect(const std::string& peerMachineID) {
    auto& c = core();
    removePeerScreens(peerMachineID);
    std::lock_guard lifeCycle(c.lifeCycleLock);
    c.inboundDialNanos.with([&](auto& stamps) { stamps.erase(peerMachineID); });
    // Without a session, what is left of the peer is cleared. A session that retired in the
    // meantime has already cleared and announced it, so that is not announced a second time.
    if (auto session = c.sessions.remove(peerMachineID))
        session->stop(false, true);
    else
        clearStatusIfKnown(peerMachineID);
}

void ManagerRetirement::unpairAndDisconnect(const std::string& peerMachineID) {
    auto& c = core();
    if (c.args.wakeEndpointStore)
        c.args.wakeEndpointStore->revoke(peerMachineID);
    c.dialAnswer.with([&](auto& answers) { answers.erase(peerMachineID); });
    removePeerScreens(peerMachineID);
    forgetLayoutMemory(peerMachineID);
    std::shared_ptr<PeerSession> session;
    {
        std::lock_guard lifeCycle(c.lifeCycleLock);
        session = c.sessions.session(peerMachineID);
        clearStatusNow(peerMachineID);
    }
    if (session)
        sendUnpairAndRetire(session);
}

void ManagerRetirement::sendUnpairAndRetire(const std::shared_ptr<PeerSession>& session) {
    auto control = session->withLock([](PeerSession::Core& state) {
        state.finalTeardownStarted = true;
        return state.control;
    });
    std::weak_ptr<PeerSession> weakSession = session;
    std::weak_ptr<PeerSessionOwner> weakOwner = sessionOwner();
    // A second finish finds the session no longer registered and only stops it again.
    auto finish = [weakSession, weakOwner] {
        auto ending = weakSession.lock();
        if (!ending)
            return;
        auto peerID = ending->withLock([](PeerSession::Core& state) { return state.peerID; });
        if (auto owner = weakOwner.lock())
            owner->retireSession(ending, peerID);
        else
            ending->stop(false, true);
    };
    core().farewellQueue->asyncAfter(farewellFallbackNanos, finish);
    // The completion runs once the bytes were handed on, or at once when the channel refused them.
    if (control)
        control->send(ControlMessage(control::Unpair{}), finish);
    else
        finish();
}

}  // namespace ferrovel
