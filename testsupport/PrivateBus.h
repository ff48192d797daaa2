#pragma once
#include <unistd.h>

#include <optional>
#include <string>

#include "testsupport/TestServerProcess.h"

namespace ferrovel::testsupport {

// A message bus of the test's own (a session bus configuration), where any client may take any name.
struct PrivateBus {
    static constexpr const char* program = "/usr/bin/dbus-daemon";
    std::optional<TestServerProcess> daemon;
    // listenAddress: where the bus listens (a unix:path=... the test names, say); by default a
    // fresh socket under /tmp.
    static std::optional<PrivateBus> start(const std::string& listenAddress = "unix:tmpdir=/tmp") {
        if (::access(program, X_OK) != 0)
            return std::nullopt;
        auto process = TestServerProcess::start(program, {program, "--session", "--nofork", "--nopidfile",
                                                          "--address=" + listenAddress, "--print-address=3"});
        if (!process)
            return std::nullopt;
        PrivateBus bus;
        bus.daemon.emplace(std::move(*process));
        return bus;
    }
    const std::string& address() const { return daemon->report(); }
};

}  // namespace ferrovel::testsupport
