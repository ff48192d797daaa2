#pragma once
// This machine's displays as the screen identities peers are told and the agent's log shows: each
// display's ID, its UUID when it has one, and a fallback made of its hardware facts.
#include <cstdint>
#include <string>
#include <vector>

#include "FerrovelCore/Arrangement/WireDisplay.h"
#include "platform/CoreGraphics/EventSystem.h"

namespace ferrovel {

class LoginWindowScreens {
public:
    // The fallback is "builtin" for the machine's own panel; otherwise vendor, model and serial in
    // decimal joined by ":" when any of them is not zero; otherwise the ambiguous "0:0:0".
    static WireScreenIdentity identity(uint32_t displayID, const std::string& uuid, uint32_t vendor,
                                       uint32_t model, uint32_t serial, bool isBuiltIn);
    // The identities of the active displays, in the order the event system lists them; empty when it
    // lists none.
    static std::vector<WireScreenIdentity> current(const platform::EventSystem& events);
    // "<id>:uuid/<fallback>" or "<id>:no-uuid/<fallback>" for each, joined by single spaces.
    static std::string describe(const std::vector<WireScreenIdentity>& identities);
};

}  // namespace ferrovel
