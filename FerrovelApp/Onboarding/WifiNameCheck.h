#pragma once
#include <functional>
#include <memory>
#include <optional>

#include "FerrovelApp/Onboarding/PermissionModel.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Network/WirelessInfo.h"

namespace ferrovel {

// Whether the name of the Wi-Fi network this machine is on can be read, as the permission rows show
// it. A reading may block for a bus round trip, so it runs on a queue of its own and the answer comes
// back on the main queue; the last answer stays until the next read ends. Used on the main queue.
class WifiNameCheck {
public:
    // The status a reading gives: granted with a name, denied when joined but no name answers (the
    // network service is not there), not applicable when there is no Wi-Fi or it is not joined.
    static LocationPermissionStatus statusOf(const std::optional<platform::WirelessReading>& reading);

    WifiNameCheck(std::shared_ptr<platform::WirelessInfo> wireless,
                  std::shared_ptr<platform::DispatchQueue> readQueue,
                  std::shared_ptr<platform::DispatchQueue> mainQueue);

    // The last read's status; notDetermined until the first read has ended.
    LocationPermissionStatus status() const;
    // Reads again unless a read is under way. Once it ends, `changed` runs on the main queue when the
    // status differs from the one before.
    void read(std::function<void()> changed);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace ferrovel
