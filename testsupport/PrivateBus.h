#pragma once
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testsupport/TestServerProcess.h"
#include "testsupport/ThrowawayUser.h"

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
    // A session bus run as the user, as that user's own desktop runs it, that admits this test's own
    // connections (root's) beside the user's; its configuration is written in `folder`, which the user
    // can read.
    static std::optional<PrivateBus> startAs(const ThrowawayUser& user, const std::filesystem::path& folder) {
        if (::access(program, X_OK) != 0 || !ThrowawayUser::canRunAsAnother())
            return std::nullopt;
        const auto configuration = folder / "session-bus.conf";
        std::ofstream(configuration)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <include>/usr/share/dbus-1/session.conf</include>\n"
               "  <policy context=\"default\"><allow user=\"root\"/></policy>\n"
               "</busconfig>\n";
        const auto command = user.asThisUser({program, "--config-file=" + configuration.string(), "--nofork",
                                              "--nopidfile", "--address=unix:tmpdir=/tmp", "--print-address=3"});
        auto process = TestServerProcess::start(command.front(), command);
        if (!process)
            return std::nullopt;
        PrivateBus bus;
        bus.daemon.emplace(std::move(*process));
        return bus;
    }
    // A bus for a system service of the test's own that runs as root in a user namespace (and so names
    // a user the bus cannot see): it admits anonymous clients and those of any user, as a system bus
    // does (the programs a test runs as another user among them). It
    // listens at `listenAddress` (a unix:path=... socket, which a process in a network namespace of
    // its own still reaches); its configuration is written in `folder`.
    static std::optional<PrivateBus> startAdmittingAnonymous(const std::string& listenAddress,
                                                             const std::filesystem::path& folder) {
        if (::access(program, X_OK) != 0)
            return std::nullopt;
        const auto configuration = folder / "service-bus.conf";
        std::ofstream(configuration)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <include>/usr/share/dbus-1/session.conf</include>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <auth>ANONYMOUS</auth>\n"
               "  <allow_anonymous/>\n"
               "  <policy context=\"default\"><allow user=\"*\"/></policy>\n"
               "</busconfig>\n";
        auto process = TestServerProcess::start(
            program, {program, "--config-file=" + configuration.string(), "--nofork", "--nopidfile",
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
