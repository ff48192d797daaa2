#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "FerrovelApp/SelectToCopy/SelectionAXReadQueue.h"
#include "FerrovelApp/SelectToCopy/SelectionAXSnapshotter.h"
#include "FerrovelApp/SelectToCopy/SelectionAXSource.h"
#include "FerrovelApp/SelectToCopy/SelectionModel.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

// The live selection reader: follows the desktop's selection and frontmost window through the
// selection source, runs ticketed reads of the window frontmost at the call on the read queue and
// hands them back on the main queue. Main thread, except finishBeforeQuit(). Under a unit-test
// host it starts nothing and every read completes at once with noFrontmostApp.
class SystemSelectionAXReader final : public SelectionAXReading {
public:
    struct Parts {
        std::shared_ptr<SelectionAXSource> source;
        std::shared_ptr<platform::DispatchQueueFactory> queues;
        int32_t ownPID = 0;
        bool isUnitTestHost = false;
        // The desktop's accessibility tree the menu lookup, the press and the web-area search read.
        std::shared_ptr<platform::AccessibilityTree> accessibility;
    };

    static constexpr std::chrono::milliseconds quitDrainTimeout{500};

    explicit SystemSelectionAXReader(Parts parts);
    // Stops: the source no longer reports to it.
    ~SystemSelectionAXReader() override;
    SystemSelectionAXReader(const SystemSelectionAXReader&) = delete;
    SystemSelectionAXReader& operator=(const SystemSelectionAXReader&) = delete;

    void start(std::function<void()> onChanged) override;
    void stop() override;
    void finishBeforeQuit() override;
    void read(std::optional<bool> webProbe, std::optional<Point> point,
              std::shared_ptr<SelectionReadTicket> ticket,
              std::function<void(SelectionAXRead)> completion) override;
    bool pressCopyMenu(int32_t pid) override;
    std::optional<int32_t> frontmostAppPID() override;

private:
    // What the source's thread reaches: the callback while started, dropped by stop().
    struct Relay {
        std::function<void()> onChanged;  // main thread only
    };

    const Parts parts_;
    const std::shared_ptr<platform::DispatchQueue> main_;
    const std::shared_ptr<SelectionAXSnapshotter> snapshotter_;
    SelectionAXReadQueue readQueue_;
    std::shared_ptr<Relay> relay_;  // present exactly while started
};

}  // namespace ferrovel
