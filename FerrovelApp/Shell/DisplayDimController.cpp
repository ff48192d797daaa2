/*
 * Turns dimming into brightness key presses. DisplayDimController asks its BrightnessStepping for
 * a run of steps down and later the same number up; SystemBrightnessKeys carries out each step by
 * posting key events.
 */
#include "FerrovelApp/Shell/DisplayDimController.h"

#include "platform/CoreGraphics/KeyCodeMap.h"

namespace ferrovel {

SystemBrightnessKeys::SystemBrightnessKeys(std::shared_ptr<platform::EventSystem> events, bool posts)
    : events_(std::move(events)), posts_(posts) {}

void SystemBrightnessKeys::stepDown() {
    press(brightnessDownKeyType);
}
void SystemBrightnessKeys::stepUp() {
    press(brightnessUpKeyType);
}

void SystemBrightnessKeys::press(uint16_t keyType) {
    if (!posts_)
        return;
    // Down, then up, makes one complete press, so dimming by 4 steps posts 8 events.
    for (bool down : {true, false}) {
        // A system-defined auxiliary key event (flags, subtype, data words), at the origin, stamped
        // 0, as the keyboard itself would send it.
        platform::InputEvent event = platform::KeyCodeMap::systemDefinedKeyEvent(keyType, down);
        event.setLocation({0, 0});
        event.setTimestamp(0);
        events_->post(platform::EventTapLocation::hid, std::move(event));
    }
}

DisplayDimController::DisplayDimController(std::shared_ptr<BrightnessStepping> brightness)
    : brightness_(std::move(brightness)) {}

void DisplayDimController::setDimmed(bool dimmed) {
    if (dimmed) {
        // Steps already applied must not be added to, or repeated requests would keep darkening
        // the display.
        if (appliedSteps_ != 0)
            return;
        for (int i = 0; i < steps; ++i)
            brightness_->stepDown();
        appliedSteps_ = steps;
    } else {
        if (appliedSteps_ < 1)
            return;
        for (int i = 0; i < appliedSteps_; ++i)
            brightness_->stepUp();
        // Back to 0, so a second undim raises nothing and the next dim can run.
        appliedSteps_ = 0;
    }
}

}  // namespace ferrovel
