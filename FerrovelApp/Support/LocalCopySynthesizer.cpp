#include "FerrovelApp/Support/LocalCopySynthesizer.h"

#include "FerrovelInput/Permissions.h"

namespace ferrovel {

using platform::InputEvent;
using platform::InputEventField;
using platform::InputEventType;

namespace {

InputEvent copyKeyEvent(InputEventType type) {
    InputEvent event(type);
    event.setFlags(SystemLocalCopySynthesizer::copyFlags);
    event.setIntegerField(InputEventField::keyboardKeycode, SystemLocalCopySynthesizer::copyKey);
    return event;
}

}  // namespace

std::shared_ptr<SystemLocalCopySynthesizer> SystemLocalCopySynthesizer::make(
    std::shared_ptr<platform::EventSystem> events, bool isUnitTestHost) {
    return std::shared_ptr<SystemLocalCopySynthesizer>(
        new SystemLocalCopySynthesizer(std::move(events), isUnitTestHost));
}

void SystemLocalCopySynthesizer::synthesizeCopy() {
    if (isUnitTestHost_ || Permissions::secureInputActive(*events_))
        return;
    // Both events exist before either is posted: a key-down alone would leave C held, repeating in
    // the frontmost application until another key arrived.
    InputEvent down = copyKeyEvent(InputEventType::keyDown);
    InputEvent up = copyKeyEvent(InputEventType::keyUp);
    events_->post(platform::EventTapLocation::hid, std::move(down));
    events_->post(platform::EventTapLocation::hid, std::move(up));
}

void FakeLocalCopySynthesizer::synthesizeCopy() {
    std::lock_guard guard(lock_);
    ++count_;
}

size_t FakeLocalCopySynthesizer::count() const {
    std::lock_guard guard(lock_);
    return count_;
}

}  // namespace ferrovel
