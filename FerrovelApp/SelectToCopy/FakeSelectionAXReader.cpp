#include "FerrovelApp/SelectToCopy/FakeSelectionAXReader.h"

#include <utility>

namespace ferrovel {

FakeSelectionAXReader::FakeSelectionAXReader(std::shared_ptr<platform::DispatchQueue> mainQueue)
    : main_(std::move(mainQueue)) {}

void FakeSelectionAXReader::start(std::function<void()> onChanged) {
    if (!onChanged_)
        onChanged_ = std::move(onChanged);
}

void FakeSelectionAXReader::stop() {
    onChanged_ = nullptr;
}

void FakeSelectionAXReader::finishBeforeQuit() {
    ++finishBeforeQuitCount;
}

void FakeSelectionAXReader::changeSelection() {
    if (auto onChanged = onChanged_)
        onChanged();
}

void FakeSelectionAXReader::read(std::optional<bool> webProbe, std::optional<Point>,
                                 std::shared_ptr<SelectionReadTicket> ticket,
                                 std::function<void(SelectionAXRead)> completion) {
    Held held{std::move(ticket), std::move(completion), webProbe == std::optional<bool>(true)};
    if (holdReads) {
        held_.push_back(std::move(held));
        return;
    }
    answer(std::move(held));
}

void FakeSelectionAXReader::releaseReads() {
    auto held = std::move(held_);
    held_.clear();
    for (auto& read : held)
        answer(std::move(read));
}

void FakeSelectionAXReader::answer(Held held) {
    SelectionAXRead result;
    if (held.ticket && held.ticket->isCancelled()) {
        result = SelectionAXRead::superseded;
    } else {
        ++readCount;
        if (held.webProbe)
            ++webSearchCount;
        if (!snapshots.empty()) {
            result.snapshot = snapshots[std::min(nextSnapshot_, snapshots.size() - 1)];
            ++nextSnapshot_;
        }
        result.durationMs = durationMs;
        result.outcome = outcome;
        result.copyMenu = copyMenu;
        result.webProbe = held.webProbe ? webProbeResult : SelectionAXRead::WebProbe::notRun;
    }
    main_->async([completion = std::move(held.completion), result] { completion(result); });
}

bool FakeSelectionAXReader::pressCopyMenu(int32_t pid) {
    ++pressCount;
    pressedPIDs.push_back(pid);
    return pressResult;
}

std::optional<int32_t> FakeSelectionAXReader::frontmostAppPID() {
    return frontmostPID;
}

}  // namespace ferrovel
