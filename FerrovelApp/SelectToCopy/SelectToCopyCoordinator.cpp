#include "FerrovelApp/SelectToCopy/SelectToCopyCoordinator.h"

#include <utility>

#include "FerrovelApp/SelectToCopy/SelectionEventObserver.h"
#include "FerrovelApp/SelectToCopy/SelectionGestureMonitor.h"
#include "FerrovelApp/SelectToCopy/SystemSelectionAXReader.h"
#include "FerrovelApp/Settings/FerrovelSettings.h"
#include "FerrovelInput/Permissions.h"

namespace ferrovel {

SelectToCopyCoordinator::SelectToCopyCoordinator(Parts parts) : defaults_(parts.defaults) {
    SystemSelectionEventObserver::Parts observerParts;
    observerParts.events = parts.events;
    observerParts.clock = parts.queues->clock();
    observerParts.targets = parts.keyTargets;
    observerParts.isUnitTestHost = parts.isUnitTestHost;
    auto observer = std::make_shared<SystemSelectionEventObserver>(std::move(observerParts));
    reader_ = std::make_shared<SystemSelectionAXReader>(
        SystemSelectionAXReader::Parts{parts.selection, parts.queues, parts.ownPID, parts.isUnitTestHost,
                                      parts.accessibility});

    SelectToCopyController::Parts c;
    const auto defaults = parts.defaults;
    c.enabled = [defaults] { return FerrovelSettings::selectToCopyEnabled(*defaults); };
    c.showHUD = [defaults] { return FerrovelSettings::selectToCopyShowHUD(*defaults); };
    c.accuracy = [defaults] { return FerrovelSettings::selectToCopyAccuracy(*defaults); };
    c.skipWhenEditing = [defaults] { return FerrovelSettings::selectToCopySkipWhenEditing(*defaults); };
    c.localControlActive = std::move(parts.localControlActive);
    const auto events = parts.events;
    c.secureInputActive = [events] { return Permissions::secureInputActive(*events); };
    c.axTrusted = [events] { return Permissions::accessibilityGranted(*events); };
    c.gestureMonitor = SelectionGestureMonitor::make(std::move(observer), parts.queues);
    c.axReader = reader_;
    // No keystroke is posted: the text path writes what it read, and the Copy menu path (never
    // chosen where no Copy item is readable) abandons a press that did not copy.
    c.synthesizer = nullptr;
    c.probeFactory = [pasteboard = parts.pasteboard] { return PasteboardTextProbe{pasteboard}; };
    c.scheduler = std::make_shared<SystemSelectToCopyScheduler>(parts.queues);
    c.hud = std::move(parts.hud);
    controller_ = SelectToCopyController::make(std::move(c));
    controller_->start();
}

SelectToCopyCoordinator::~SelectToCopyCoordinator() {
    controller_->stop();
}

void SelectToCopyCoordinator::settingsChanged() {
    if (FerrovelSettings::selectToCopyEnabled(*defaults_))
        controller_->start();
    else
        controller_->stop();
}

void SelectToCopyCoordinator::prepareForTermination() {
    controller_->stop();
    reader_->finishBeforeQuit();
}

}  // namespace ferrovel
