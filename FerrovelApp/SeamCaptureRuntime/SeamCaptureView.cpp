#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureView.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "platform/AppKit/Panels.h"
#include "platform/AppKit/WindowServer.h"
#include "FerrovelApp/SeamCaptureRuntime/NativeDragGate.h"
#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

AppKitSeamCaptureView::AppKitSeamCaptureView(double width, double height) {
    // Unlike an overlay panel, it takes input: the drag must find it under the pointer.
    setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint | Qt::WindowStaysOnTopHint |
             Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint);
    resize(std::max(1, static_cast<int>(std::lround(width))),
           std::max(1, static_cast<int>(std::lround(height))));
    setOpacity(opacity);
}

// The panel sits under the pointer while the button is down and is hidden and released in the same
// moments a press can reach it; the toolkit must not remember such a press past the panel.
AppKitSeamCaptureView::~AppKitSeamCaptureView() { platform::destroySurfaceForgettingPress(*this); }

void AppKitSeamCaptureView::setFrameOrigin(Point appKitOrigin) {
    platform::setWindowFrameOrigin(*this, appKitOrigin.x, appKitOrigin.y);
}

void AppKitSeamCaptureView::orderFrontRegardless() {
    const bool first = !handle();
    if (first)
        create();
    platform::showOnAllWorkspaces(*this);
    show();
    raise();
}

uint64_t AppKitSeamCaptureView::windowNumber() const {
    return platform::windowNumber(*this);
}

bool AppKitSeamCaptureView::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            const InDragEvent inside(inDragEvent_);
            auto* move = static_cast<QDragMoveEvent*>(event);
            if (event->type() == QEvent::DragEnter)
                DebugTrace::log(nativeDragGateTraceCategory, [&] {
                    return "capture panel: drag entered at " + std::to_string(move->position().toPoint().x()) +
                           "," + std::to_string(move->position().toPoint().y());
                });
            if (move->mimeData()) {
                liveData_ = move->mimeData();
                // Copied at once: the drag may end by cancellation, with no drop to carry it.
                if (event->type() == QEvent::DragEnter || !enteredContent_)
                    enteredContent_ = DragPasteboardContent::copy(*move->mimeData());
            }
            if (auto owner = owner_.lock())
                owner->dragDidEnter();
            move->setDropAction(Qt::CopyAction);
            move->accept();
            return true;
        }
        case QEvent::DragLeave:
            DebugTrace::log(nativeDragGateTraceCategory, "capture panel: drag left");
            liveData_.clear();
            if (auto owner = owner_.lock())
                owner->dragDidExit();
            event->accept();
            return true;
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            DebugTrace::log(nativeDragGateTraceCategory, "capture panel: drop");
            bool taken = false;
            if (auto owner = owner_.lock(); owner && drop->mimeData())
                // Copied at once: the toolkit deletes the drag's data when the drag ends.
                taken = owner->acceptDrop(DragPasteboardContent::copy(*drop->mimeData()));
            if (taken) {
                drop->setDropAction(Qt::CopyAction);
                drop->accept();
            } else {
                drop->ignore();
            }
            return true;
        }
        default:
            return QRasterWindow::event(event);
    }
}

std::optional<DragPasteboardContent> AppKitSeamCaptureView::copyDragContent() {
    // Read anew only while the toolkit handles one of the drag's messages: between them a source may
    // refuse the request (a Qt one answers only a request that names its latest position's time), and
    // the copy made in the last of them stays.
    if (liveData_ && inDragEvent_)
        enteredContent_ = DragPasteboardContent::copy(*liveData_);
    return enteredContent_;
}

std::shared_ptr<SeamCaptureOwnedPanel> SystemSeamCapturePanelMaker::makePanel(
    double width, double height, const std::vector<std::string>&) {
    // A Qt window takes a drag of any type; the types are what the drag offered at the probe.
    return std::shared_ptr<AppKitSeamCaptureView>(new AppKitSeamCaptureView(width, height),
                                                  [](AppKitSeamCaptureView* view) {
                                                      view->clearOwner();
                                                      view->hide();
                                                      view->deleteLater();
                                                  });
}

void AppKitSeamCaptureView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(QRect(0, 0, width(), height()), Qt::white);
}

}  // namespace ferrovel
