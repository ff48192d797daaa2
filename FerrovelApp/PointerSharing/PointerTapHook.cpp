#include "FerrovelApp/PointerSharing/PointerTapHook.h"

namespace ferrovel {

namespace {
constexpr int64_t escapeKeycode = 53;
}

PreSwallowHook makePointerTapHook(std::shared_ptr<DragGestureTapGate> gate,
                                  std::function<void()> onDragEscape,
                                  std::weak_ptr<EdgeCrossingDriver> driver) {
    return [gate = std::move(gate), onDragEscape = std::move(onDragEscape),
            driver = std::move(driver)](const platform::InputEvent& event) {
        if (event.type() == platform::InputEventType::keyDown &&
            event.integerField(platform::InputEventField::keyboardKeycode) == escapeKeycode && gate &&
            gate->bits().escapeAborts()) {
            if (onDragEscape)
                onDragEscape();
            return CaptureVerdict::consume;
        }
        const auto target = driver.lock();
        return target ? target->handleTapEvent(event) : CaptureVerdict::pass;
    };
}

}  // namespace ferrovel
