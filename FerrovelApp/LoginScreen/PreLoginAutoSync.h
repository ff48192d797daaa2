#pragma once
// Collects the reasons for a new enrolment sync and runs one sync about two seconds after the last
// request of a burst, with every reason of the burst. Lives on the main queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

class PreLoginAutoSync {
public:
    // Runs one sync for the joined reasons.
    using Sync = std::function<void(const std::string& reasons)>;
    static constexpr uint64_t debounceNanos = 2'000'000'000;

    PreLoginAutoSync(std::shared_ptr<platform::DispatchQueue> mainQueue, Sync sync);
    // A pending sync does not run after this.
    ~PreLoginAutoSync();
    PreLoginAutoSync(const PreLoginAutoSync&) = delete;
    PreLoginAutoSync& operator=(const PreLoginAutoSync&) = delete;

    // Asks for a sync debounceNanos from now; never waits.
    void request(const std::string& reason);
    // The reasons collected since the last sync started.
    const std::set<std::string>& reasons() const { return reasons_; }

    // The reasons sorted and joined with ", ".
    static std::string joined(const std::set<std::string>& reasons);

private:
    void fire();

    std::shared_ptr<platform::DispatchQueue> main_;
    Sync sync_;
    std::set<std::string> reasons_;
    std::shared_ptr<platform::DispatchTimer> pending_;
};

}  // namespace ferrovel
