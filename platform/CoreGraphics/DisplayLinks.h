#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/CoreGraphics/RunLoop.h"

namespace ferrovel::platform {

// A frame clock tied to one display's refresh, made by DisplayLinks. Once invalidated it never
// calls again; invalidate is safe to call twice.
class DisplayLink {
public:
    virtual ~DisplayLink() = default;
    virtual void invalidate() = 0;
};

// Makes frame clocks that follow a display's refresh. No desktop backend offers one here, so live
// code that wants frames falls back to a timer; ManualDisplayLinks plays one in tests.
class DisplayLinks {
public:
    virtual ~DisplayLinks() = default;
    // A link that runs onFrame on loop once per refresh of the display; null when the display
    // cannot have one. Called on the thread whose loop it is.
    virtual std::shared_ptr<DisplayLink> makeLink(uint32_t display, std::shared_ptr<RunLoop> loop,
                                                  std::function<void()> onFrame) = 0;
    // The display's highest refresh rate in frames per second; 0 when unknown.
    virtual double maximumFramesPerSecond(uint32_t display) const = 0;
};

// Display links that refresh when a test says so. makeLink can be held (it waits until released,
// as a link that never reports ready) or refused.
class ManualDisplayLinks final : public DisplayLinks,
                                 public std::enable_shared_from_this<ManualDisplayLinks> {
public:
    static std::shared_ptr<ManualDisplayLinks> make();

    std::shared_ptr<DisplayLink> makeLink(uint32_t display, std::shared_ptr<RunLoop> loop,
                                          std::function<void()> onFrame) override;
    double maximumFramesPerSecond(uint32_t display) const override;

    // ---- driver ----
    // One refresh of the display: every live link of it runs its callback on its loop.
    void refresh(uint32_t display);
    void setFramesPerSecond(uint32_t display, double framesPerSecond);
    // While held, makeLink waits; releasing lets the waiting calls go on.
    void holdCreation(bool held);
    void setRefusing(bool refusing);
    // Calls of makeLink so far, and the links not yet invalidated.
    size_t creationCount() const;
    size_t liveLinkCount() const;
    // Waits until liveLinkCount() is count; false on timeout.
    bool waitForLiveLinks(size_t count, uint64_t timeoutNanos) const;

private:
    class Link;
    struct Entry {
        uint32_t display = 0;
        std::weak_ptr<RunLoop> loop;
        std::function<void()> onFrame;
    };
    ManualDisplayLinks() = default;
    void drop(uint64_t id);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool held_ = false;
    bool refusing_ = false;
    size_t creations_ = 0;
    uint64_t nextID_ = 1;
    std::map<uint64_t, Entry> links_;
    std::map<uint32_t, double> framesPerSecond_;
};

}  // namespace ferrovel::platform
