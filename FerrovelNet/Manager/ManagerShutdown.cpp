#include "FerrovelNet/Manager/ManagerShutdown.h"

#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

namespace {

void drain(const std::shared_ptr<platform::DispatchQueue>& queue) {
    if (queue && !queue->isCurrent())
        queue->sync([] {});
}

}  // namespace

void ManagerShutdown::stopSessionsAndDrain() {
    auto& c = core();
    std::vector<std::shared_ptr<PeerSession>> stopping;
    {
        std::lock_guard lifeCycle(c.lifeCycleLock);
        for (auto& session : c.sessions.sessions())
            if (c.sessions.removeSession(*session, session->peerMachineID()))
                stopping.push_back(std::move(session));
    }
    for (const auto& session : stopping)
        session->stop(false, false);
    for (const auto& session : stopping)
        drain(session->controlQueue());
    drain(c.layoutMemoryQueue);
    drain(c.farewellQueue);
}

}  // namespace ferrovel
