#pragma once
#include <cstddef>
#include <memory>
#include <mutex>

#include "platform/CoreGraphics/EventSystem.h"

namespace ferrovel {

// Asks for one synthesized Copy keystroke in the frontmost application (copy on select).
class LocalCopySynthesizing {
public:
    virtual ~LocalCopySynthesizing() = default;
    virtual void synthesizeCopy() = 0;
};

// Posts Copy as an ordinary keystroke at the hardware level: a key-down and a key-up of C with the
// control modifier (Copy's shortcut on this desktop), without the poster's echo mark. Nothing is
// posted while secure keyboard entry is on, so no keystroke reaches a password field, nor under a
// unit-test host, so tests never type into the user's session. Stateless; any thread.
class SystemLocalCopySynthesizer final : public LocalCopySynthesizing {
public:
    static constexpr uint16_t copyKey = 8;  // C
    static constexpr uint64_t copyFlags = platform::InputEventFlags::control;

    static std::shared_ptr<SystemLocalCopySynthesizer> make(std::shared_ptr<platform::EventSystem> events,
                                                            bool isUnitTestHost);
    void synthesizeCopy() override;

private:
    SystemLocalCopySynthesizer(std::shared_ptr<platform::EventSystem> events, bool isUnitTestHost)
        : events_(std::move(events)), isUnitTestHost_(isUnitTestHost) {}

    const std::shared_ptr<platform::EventSystem> events_;
    const bool isUnitTestHost_;
};

// Counts the copies asked for, for runs in which no keystroke may be posted. Any thread.
class FakeLocalCopySynthesizer final : public LocalCopySynthesizing {
public:
    void synthesizeCopy() override;
    size_t count() const;

private:
    mutable std::mutex lock_;
    size_t count_ = 0;
};

}  // namespace ferrovel
