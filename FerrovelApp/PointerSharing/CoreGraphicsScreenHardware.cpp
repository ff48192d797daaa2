#include "FerrovelApp/PointerSharing/CoreGraphicsScreenHardware.h"

namespace ferrovel {

std::vector<ScreenHardwareFacts> CoreGraphicsScreenHardware::facts() const {
    std::vector<ScreenHardwareFacts> result;
    for (uint32_t display : events_->activeDisplayList()) {
        // A display that went between the list and the question is left out.
        const auto hardware = events_->displayHardware(display);
        if (!hardware)
            continue;
        result.push_back({display, hardware->uuid, hardware->vendor, hardware->model, hardware->serial,
                          hardware->isBuiltIn});
    }
    return result;
}

}  // namespace ferrovel
