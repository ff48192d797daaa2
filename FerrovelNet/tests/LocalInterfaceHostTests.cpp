#include <gtest/gtest.h>

#include "FerrovelNet/Motion/MotionDatagramChannel.h"
#include "FerrovelNet/Policy/UndiscoveredPeerDial.h"

namespace ferrovel {
namespace {

TEST(LocalInterfaceHosts, ThisMachineHasNoAwdlInterface) {
    EXPECT_EQ(awdlLinkLocalAddress(), std::nullopt);
}

TEST(LocalInterfaceHosts, TheAdvertisedHostComesFromEligibleInterfacesOnly) {
    {
        platform::DirectHostInterfaceOverride none({"no-such-interface"});
        EXPECT_EQ(defaultLocalInfraHost(), std::nullopt);
    }
    // Loopback made eligible still has nothing advertisable: 127/8 never is.
    platform::DirectHostInterfaceOverride loopback({"lo"});
    EXPECT_EQ(defaultLocalInfraHost(), std::nullopt);
}

}  // namespace
}  // namespace ferrovel
