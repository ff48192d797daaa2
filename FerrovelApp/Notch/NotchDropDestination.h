#pragma once
#include <cstdint>
#include <memory>
#include <optional>

#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

#include "FerrovelApp/DropRouter/DropPasteboardReading.h"
#include "FerrovelApp/DropRouter/DropRoute.h"
#include "FerrovelApp/Notch/NotchDropViewState.h"
#include "FerrovelCore/Geometry/Point.h"
#include "platform/Dispatch/DispatchQueue.h"

class QMimeData;

namespace ferrovel {

// How the panel hands the drags over it to the notch drop coordinator. Main queue.
class NotchDropDestinationDelegate {
public:
    virtual ~NotchDropDestinationDelegate() = default;
    // A reader over the data of the drag; a new one on every call.
    virtual std::shared_ptr<DropPasteboardReading> pasteboardReader(const QMimeData* data) = 0;
    // The chooser target under the point, in the panel's own space (origin top left, y down).
    virtual std::optional<NotchTarget> target(Point at) = 0;
    // The drag is over that target, or over no target.
    virtual void hover(const std::optional<NotchTarget>& target) = 0;
    // The drag has left the panel for good.
    virtual void leaveChooser() = 0;
    // Prepares and sends the drop; whether it was taken.
    virtual bool drop(const DropRoute& route, const NotchTarget& target,
                      std::shared_ptr<DropPasteboardReading> reader) = 0;
};

// The panel as a drop destination: classifies what a drag carries, reports the target under it and
// takes a drop on a target. A drag that leaves ends its hover a quarter second later, unless it comes
// back first. Main queue.
class NotchDropDestination final : public std::enable_shared_from_this<NotchDropDestination> {
public:
    static constexpr uint64_t exitRevertDelayNanos = 250'000'000;

    static std::shared_ptr<NotchDropDestination> make(std::shared_ptr<platform::DispatchQueue> mainQueue);

    void setDelegate(std::weak_ptr<NotchDropDestinationDelegate> delegate) { delegate_ = std::move(delegate); }

    // A drag entered or moved at the point: whether it would be copied there.
    bool dragMoved(const QMimeData* data, Point at);
    // The drag left the panel.
    void dragLeft();
    // The drag was released at the point: whether the drop was taken.
    bool dropped(const QMimeData* data, Point at);

private:
    explicit NotchDropDestination(std::shared_ptr<platform::DispatchQueue> mainQueue)
        : mainQueue_(std::move(mainQueue)) {}
    void cancelExitRevert() { ++exitGeneration_; }

    std::shared_ptr<platform::DispatchQueue> mainQueue_;
    std::weak_ptr<NotchDropDestinationDelegate> delegate_;
    uint64_t exitGeneration_ = 0;  // a pending exit revert runs only while this is unchanged
};

// The item over the panel's envelope that takes the drags over its window and hands them to its
// destination, in its own coordinates. It answers the window's drag events itself, before the scene
// delivers them to items: a drag refused once still moves, leaves and drops here, as the destination
// needs, where the scene would stop sending events to an item that refused the entry.
class NotchDropTargetItem final : public QQuickItem {
    Q_OBJECT
public:
    explicit NotchDropTargetItem(QQuickItem* parent = nullptr);
    ~NotchDropTargetItem() override;
    void setDestination(std::shared_ptr<NotchDropDestination> destination) {
        destination_ = std::move(destination);
    }

protected:
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watch(QQuickWindow* window);
    static void answer(QDropEvent* event, bool copy);
    std::shared_ptr<NotchDropDestination> destination_;
    QPointer<QQuickWindow> watched_;
};

}  // namespace ferrovel
