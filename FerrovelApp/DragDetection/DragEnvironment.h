#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "platform/CoreGraphics/DragSelection.h"
#include "platform/CoreGraphics/EventSystem.h"

namespace ferrovel {

// What drag handling asks of the system about the local drag the pointer carries.
class DragEnvironment {
public:
    virtual ~DragEnvironment() = default;
    // Whether the primary mouse button is down now.
    virtual bool primaryButtonHeld() const = 0;
    // The file-system paths of the files on the drag pasteboard, in drag order; empty when it holds
    // none or cannot be read.
    virtual std::vector<std::string> dragFileURLs() const = 0;
    // Cancels the local drag in progress, as the user's Escape does.
    virtual void cancelLocalDrag() = 0;
};

// The live environment: the event system's button state, the drag pasteboard read as a URI list,
// and Escape posted at the hardware level without the poster's echo mark, so the drag source takes
// it as the user's. Under a unit-test host it is inert: no button is held, no file is dragged and
// nothing is posted. Stateless; any thread.
class SystemDragEnvironment final : public DragEnvironment {
public:
    // How long the drag source has to hand over its file list.
    static constexpr uint64_t fileListTimeoutNanos = 250'000'000;
    static constexpr const char* fileListType = "text/uri-list";
    static constexpr uint16_t escapeKey = 53;

    SystemDragEnvironment(std::shared_ptr<platform::EventSystem> events,
                          std::shared_ptr<platform::DragSelection> dragSelection, bool isUnitTestHost)
        : events_(std::move(events)),
          dragSelection_(std::move(dragSelection)),
          isUnitTestHost_(isUnitTestHost) {}

    bool primaryButtonHeld() const override;
    std::vector<std::string> dragFileURLs() const override;
    void cancelLocalDrag() override;

    // The local paths a URI list (RFC 2483) names, in order: file URIs of this host, decoded; other
    // schemes are passed over. Empty for anything that is not a URI list of valid URIs, and for a
    // path that decodes to invalid UTF-8 or holds a NUL.
    static std::vector<std::string> filePathsFromURIList(ByteView list);

private:
    const std::shared_ptr<platform::EventSystem> events_;
    const std::shared_ptr<platform::DragSelection> dragSelection_;
    const bool isUnitTestHost_;
};

// In memory: answers what it was made with and counts the cancels asked for. Any thread.
class FakeDragEnvironment final : public DragEnvironment {
public:
    FakeDragEnvironment(bool held, std::vector<std::string> urls) : held_(held), urls_(std::move(urls)) {}

    bool primaryButtonHeld() const override { return held_; }
    std::vector<std::string> dragFileURLs() const override { return urls_; }
    void cancelLocalDrag() override {
        std::lock_guard guard(lock_);
        ++cancelCount_;
    }
    int cancelCount() const {
        std::lock_guard guard(lock_);
        return cancelCount_;
    }

private:
    mutable std::mutex lock_;
    const bool held_;
    const std::vector<std::string> urls_;
    int cancelCount_ = 0;
};

}  // namespace ferrovel
