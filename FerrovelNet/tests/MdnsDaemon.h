#pragma once
// Whether the system's mDNS daemon answers, for the tests that need it to skip cleanly without one.
#include <chrono>
#include <thread>

#include "platform/Network/DnsSd.h"

namespace ferrovel::discoverytest {

// Gives a daemon that is still starting up to a second to answer.
inline bool awaitMdnsDaemon(platform::AvahiServiceDirectory& directory) {
    for (int i = 0; i < 50 && !directory.isDaemonReachable(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return directory.isDaemonReachable();
}

}  // namespace ferrovel::discoverytest
