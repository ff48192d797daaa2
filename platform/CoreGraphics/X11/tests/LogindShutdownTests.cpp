// Why the system ends the session, as the termination request's reason code.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/CoreGraphics/X11/LogindShutdown.h"
#include "testsupport/PrivateBus.h"

using namespace ferrovel::platform;

namespace {

constexpr uint32_t restart = 0x72657374;   // "rest"
constexpr uint32_t shutDown = 0x73687574;  // "shut"

TEST(LogindShutdown, QueuedTargetsAndLogindsAnnouncementNameTheReason) {
    const struct {
        const char* what;
        bool preparing;
        std::vector<std::string> units;
        std::optional<uint32_t> code;
    } cases[] = {
        {"nothing", false, {}, std::nullopt},
        {"other jobs", false, {"apt-daily.service", "reboot.service"}, std::nullopt},
        {"reboot", true, {"reboot.target", "final.target"}, restart},
        {"reboot started by root, not through logind", false, {"reboot.target"}, restart},
        {"kexec", false, {"kexec.target"}, restart},
        {"soft reboot", false, {"soft-reboot.target"}, restart},
        {"power off", true, {"poweroff.target"}, shutDown},
        {"halt", false, {"halt.target"}, shutDown},
        {"announced without a target yet", true, {"shutdown.target"}, shutDown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sessionEndReasonCode(c.preparing, c.units), c.code);
    }
}

TEST(LogindShutdown, ABusWithoutLogindOrSystemdIsNoSessionEnd) {
    EXPECT_EQ(systemSessionEndReason(""), std::nullopt);
    EXPECT_EQ(systemSessionEndReason("unix:path=/nonexistent/bus"), std::nullopt);
    auto bus = ferrovel::testsupport::PrivateBus::start();
    if (!bus)
        GTEST_SKIP() << "no dbus-daemon";
    EXPECT_EQ(systemSessionEndReason(bus->address()), std::nullopt);
}

}  // namespace
