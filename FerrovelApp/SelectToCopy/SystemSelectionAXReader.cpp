#include "FerrovelApp/SelectToCopy/SystemSelectionAXReader.h"

#include <utility>

namespace ferrovel {

SystemSelectionAXReader::SystemSelectionAXReader(Parts parts)
    : parts_(std::move(parts)),
      main_(parts_.queues->mainQueue()),
      snapshotter_(std::make_shared<SelectionAXSnapshotter>(
          parts_.source, parts_.accessibility, parts_.ownPID,
          [clock = parts_.queues->clock()] { return clock->uptimeNanos(); })),
      readQueue_(*parts_.queues) {}

SystemSelectionAXReader::~SystemSelectionAXReader() {
    stop();
}

void SystemSelectionAXReader::start(std::function<void()> onChanged) {
    if (parts_.isUnitTestHost || relay_)
        return;
    relay_ = std::make_shared<Relay>(Relay{std::move(onChanged)});
    // The source calls on a thread of its own; the change is reported on the main queue, and not
    // once stop() has dropped the relay.
    parts_.source->watch([main = main_, weak = std::weak_ptr<Relay>(relay_)] {
        main->async([weak] {
            const auto relay = weak.lock();
            if (relay && relay->onChanged) {
                auto onChanged = relay->onChanged;
                onChanged();
            }
        });
    });
}

void SystemSelectionAXReader::stop() {
    if (!relay_)
        return;
    parts_.source->unwatch();
    relay_.reset();
    readQueue_.enqueue([snapshotter = snapshotter_] { snapshotter->restoreEnhancedUserInterface(false); });
}

void SystemSelectionAXReader::finishBeforeQuit() {
    if (parts_.isUnitTestHost)
        return;
    readQueue_.drain(quitDrainTimeout);
}

void SystemSelectionAXReader::read(std::optional<bool> webProbe, std::optional<Point> point,
                                   std::shared_ptr<SelectionReadTicket> ticket,
                                   std::function<void(SelectionAXRead)> completion) {
    if (parts_.isUnitTestHost) {
        completion(SelectionAXRead::noFrontmostApp);
        return;
    }
    const std::optional<SelectionAXApplication> app = parts_.source->frontmostApplication();
    if (!app) {
        readQueue_.read(
            std::move(ticket), [] { return SelectionAXRead::noFrontmostApp; }, std::move(completion));
        return;
    }
    readQueue_.read(
        std::move(ticket),
        [snapshotter = snapshotter_, app = *app, webProbe, point] {
            return snapshotter->read(app, webProbe, point);
        },
        std::move(completion));
}

bool SystemSelectionAXReader::pressCopyMenu(int32_t pid) {
    if (parts_.isUnitTestHost)
        return false;
    return snapshotter_->pressCopyItem(pid);
}

std::optional<int32_t> SystemSelectionAXReader::frontmostAppPID() {
    if (parts_.isUnitTestHost)
        return std::nullopt;
    const auto app = parts_.source->frontmostApplication();
    return app ? std::optional<int32_t>(app->pid) : std::nullopt;
}

}  // namespace ferrovel
