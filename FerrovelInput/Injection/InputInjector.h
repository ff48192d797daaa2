#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Geometry/DisplayUnion.h"
#include "FerrovelInput/Injection/EventPoster.h"

namespace ferrovel {

// Why an injection was refused.
class InjectorError : public std::exception {
public:
    enum class Kind : uint8_t { decodeFailed };
    static InjectorError decodeFailed() { return InjectorError(Kind::decodeFailed); }
    Kind kind() const { return kind_; }
    const char* what() const noexcept override { return "injected event could not be decoded"; }
    bool operator==(const InjectorError& other) const { return kind_ == other.kind_; }

private:
    explicit InjectorError(Kind kind) : kind_(kind) {}
    Kind kind_;
};

// Turns events from the controlling Mac into posted events here: marks them as this system's own,
// stamps the host time, keeps the pointer on real screen area and tells the power manager, at most
// once a second, that a user is active. Callable from any thread.
class InputInjector {
public:
    static constexpr uint64_t userActivityIntervalNanos = 1'000'000'000;

    InputInjector(std::shared_ptr<EventPoster> poster, std::shared_ptr<UserActivityDeclaring> userActivity,
                  std::function<uint64_t()> now);

    // Marks an event as posted by this system: this process's ID and the synthetic-event tag.
    static void tag(platform::InputEvent& event);
    // Decodes an event codec encoding and injects it; throws InjectorError::decodeFailed, posting
    // and declaring nothing.
    void inject(ByteView encoded, const Rect& clampTo);
    void inject(platform::InputEvent event, const Rect& clampTo);
    void inject(platform::InputEvent event, const DisplayUnion& clampTo);
    // Declares user activity unless it was declared less than a second ago.
    void noteRemoteUserActivity();
    // Declares user activity now and restarts the one-second window.
    void declareRemoteWakeIntent();

private:
    std::shared_ptr<EventPoster> poster_;
    std::shared_ptr<UserActivityDeclaring> userActivity_;
    std::function<uint64_t()> now_;
    std::mutex lock_;
    std::optional<uint64_t> lastUserActivityNanos_;
};

}  // namespace ferrovel
