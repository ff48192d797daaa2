/*
 * Reads the process's limit on open descriptors and lifts its soft value up to the hard one, a
 * change that needs no privilege and applies to the whole process.
 */
#include "platform/Foundation/DescriptorLimit.h"

#include <sys/resource.h>

namespace ferrovel::platform {

std::optional<DescriptorLimit> readDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::nullopt;
    return DescriptorLimit{static_cast<uint64_t>(limit.rlim_cur), static_cast<uint64_t>(limit.rlim_max)};
}

std::optional<DescriptorLimit> raiseDescriptorLimitToHard() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::nullopt;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &raised);  // refused: the soft limit stays
    }
    // Read afresh, so a refused raise shows up as the old soft value.
    return readDescriptorLimit();
}

}  // namespace ferrovel::platform
