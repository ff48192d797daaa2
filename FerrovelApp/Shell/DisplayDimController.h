#pragma once
#include <cstdint>
#include <memory>

#include "platform/CoreGraphics/EventSystem.h"

namespace ferrovel {

// Moves the display brightness by the system's own steps.
class BrightnessStepping {
public:
    virtual ~BrightnessStepping() = default;
    virtual void stepDown() = 0;
    virtual void stepUp() = 0;
};

// Steps the brightness as a user would: one press of the brightness-down or brightness-up key per
// step, posted as hardware input. Only displays whose brightness those keys control react.
class SystemBrightnessKeys final : public BrightnessStepping {
public:
    // The auxiliary-key types of the two keys.
    static constexpr uint16_t brightnessUpKeyType = 2;
    static constexpr uint16_t brightnessDownKeyType = 3;

    // posts false (a unit-test host) counts steps without posting anything.
    SystemBrightnessKeys(std::shared_ptr<platform::EventSystem> events, bool posts);

    void stepDown() override;
    void stepUp() override;

private:
    void press(uint16_t keyType);

    std::shared_ptr<platform::EventSystem> events_;
    bool posts_;
};

// Dims the display by a fixed number of steps while wanted and raises it by as many afterwards. It
// never reads the brightness: if the user changed it meanwhile, undimming still raises by the steps
// it applied. Driven from the main thread only.
class DisplayDimController {
public:
    static constexpr int steps = 4;

    explicit DisplayDimController(std::shared_ptr<BrightnessStepping> brightness);

    // Idempotent: dimming a dimmed display, or undimming one never dimmed, does nothing.
    void setDimmed(bool dimmed);
    // 0, or steps while dimmed.
    int appliedSteps() const { return appliedSteps_; }

private:
    std::shared_ptr<BrightnessStepping> brightness_;
    int appliedSteps_ = 0;
};

}  // namespace ferrovel
