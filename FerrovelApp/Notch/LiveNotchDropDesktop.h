#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "FerrovelApp/DragDetection/SharedDragObjects.h"
#include "FerrovelApp/Notch/NotchDropCoordinator.h"
#include "FerrovelCore/Geometry/Point.h"
#include "platform/CoreGraphics/DragSelection.h"
#include "platform/CoreGraphics/EventSystem.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/FileCalls.h"

class QQmlEngine;

namespace ferrovel {

class IncomingDropMount;

// The screen whose frame holds the point (the notch's space), a point on a screen's top edge counting
// as on it, as the pointer pressed against the top of the screen is; none when no screen holds it.
std::optional<NotchPanelScreen> notchScreenContaining(Point at, const std::vector<NotchPanelScreen>& screens);

// The application's screens as the notch sees them, the primary one first, each named by Qt's name for
// it. GUI thread.
std::vector<NotchPanelScreen> liveNotchScreens();

// The notch drop zone's desktop pieces on this desktop: the drag activity monitor's listen-only tap on
// the event system over the drag pasteboard, the panel controller over a Qt Quick panel window made on
// its first showing, the drop materializer in the staging root, drop readers over the drag's Qt data,
// and the screen look-ups over Qt's screens. Every drag pasteboard reader gets the process's shared
// drag objects. Made on the GUI thread, by the model, once.
struct LiveNotchDropDesktop {
    struct Parts {
        std::shared_ptr<platform::DispatchQueueFactory> queues;  // the main queue runs on the GUI thread
        std::shared_ptr<platform::Clock> clock;
        std::shared_ptr<platform::EventSystem> events;
        std::shared_ptr<platform::DragSelection> dragPasteboard;
        // The engine the panel's view is made in; none: the panel is never made and nothing shows.
        QQmlEngine* viewEngine = nullptr;
        std::function<bool()> reduceMotion;
        std::filesystem::path stagingRoot;
        std::shared_ptr<platform::FileCalls> files;
        // Under a unit-test host the monitor installs no tap and no screen is found.
        bool isUnitTestHost = false;
    };

    // None when a shared drag object, the queues, the event system, the drag pasteboard or the file
    // calls are missing.
    static std::shared_ptr<NotchDropDesktop> make(const Parts& parts, const SharedDragObjects& shared,
                                                  std::shared_ptr<const IncomingDropMount> drops);

    using Maker = std::function<std::shared_ptr<NotchDropDesktop>(const SharedDragObjects&,
                                                                  const std::shared_ptr<IncomingDropMount>&)>;
    // What the app model makes its notch drop zone with: the desktop over the parts (their staging
    // root left empty), staged in the folder `stagingRoot` names when it is asked; none, with a line
    // in the log, when that throws or a piece could not be made.
    static Maker maker(Parts parts, std::function<std::filesystem::path()> stagingRoot);
};

}  // namespace ferrovel
