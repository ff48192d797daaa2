#pragma once
// The sessions' end at exit: each is taken out of the registry and stopped (its links close; its peer
// stays paired and its status is left as it was), then the queues the sessions and the manager worked
// on are drained, so nothing of theirs runs once this returns. The manager's stop calls it after
// admission stopped.
#include "FerrovelNet/Manager/ManagerLifeCycle.h"

namespace ferrovel {

class ManagerShutdown : public virtual ManagerLifeCycle {
public:
    // Safe to call twice; not from a session's or the manager's own queues.
    void stopSessionsAndDrain();
};

}  // namespace ferrovel
