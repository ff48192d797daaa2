#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "FerrovelApp/SelectToCopy/SelectionModel.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

// A scripted reader for tests of what uses one: reads answer the snapshots in turn (the last one
// repeating), with the duration, Copy menu state and web-area result set here, on the main queue
// given. Reads can be held back until released; a ticket cancelled by then gives superseded.
class FakeSelectionAXReader final : public SelectionAXReading {
public:
    explicit FakeSelectionAXReader(std::shared_ptr<platform::DispatchQueue> mainQueue);

    void start(std::function<void()> onChanged) override;
    void stop() override;
    void finishBeforeQuit() override;
    void read(std::optional<bool> webProbe, std::optional<Point> point,
              std::shared_ptr<SelectionReadTicket> ticket,
              std::function<void(SelectionAXRead)> completion) override;
    bool pressCopyMenu(int32_t pid) override;
    std::optional<int32_t> frontmostAppPID() override;

    // Calls the started callback, as a selection change does.
    void changeSelection();
    // Answers the held reads, oldest first.
    void releaseReads();
    size_t heldReadCount() const { return held_.size(); }
    bool isStarted() const { return static_cast<bool>(onChanged_); }

    std::vector<std::optional<SelectionAXSnapshot>> snapshots;
    int64_t durationMs = 0;
    SelectionAXRead::Outcome outcome = SelectionAXRead::Outcome::complete;
    SelectionAXRead::CopyMenu copyMenu = SelectionAXRead::CopyMenu::notFound;
    SelectionAXRead::WebProbe webProbeResult = SelectionAXRead::WebProbe::missed;
    bool holdReads = false;
    bool pressResult = false;
    std::optional<int32_t> frontmostPID;

    int readCount = 0;
    int pressCount = 0;
    std::vector<int32_t> pressedPIDs;
    int webSearchCount = 0;  // reads that allowed the web-area search
    int finishBeforeQuitCount = 0;

private:
    struct Held {
        std::shared_ptr<SelectionReadTicket> ticket;
        std::function<void(SelectionAXRead)> completion;
        bool webProbe = false;
    };
    void answer(Held held);

    const std::shared_ptr<platform::DispatchQueue> main_;
    std::function<void()> onChanged_;
    std::vector<Held> held_;
    size_t nextSnapshot_ = 0;
};

}  // namespace ferrovel
