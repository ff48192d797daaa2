// The capture view offscreen: what it tells its owner for each drag event, what it answers the drag,
// the content it hands over with a drop, and how it is placed from a bottom-left origin.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QScreen>
#include <QUrl>

#include <memory>
#include <string>
#include <vector>

#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureView.h"

namespace ferrovel {
namespace seamcaptureview {
namespace {

struct RecordingOwner final : SeamCaptureEntryRouting {
    void dragDidEnter() override { calls.push_back("enter"); }
    void dragDidExit() override { calls.push_back("exit"); }
    bool acceptDrop(const DragPasteboardContent& content) override {
        calls.push_back("drop");
        dropped.push_back(content);
        return accepts;
    }
    std::vector<std::string> calls;
    std::vector<DragPasteboardContent> dropped;
    bool accepts = true;
};

QMimeData* fileDrag() {
    auto* mime = new QMimeData;
    mime->setUrls({QUrl::fromLocalFile("/tmp/Crossing file.txt")});
    mime->setText("Crossing");
    return mime;
}

TEST(AppKitSeamCaptureView, AnswersCopyReportsToItsOwnerAndHandsOverTheDroppedContent) {
    AppKitSeamCaptureView view(4, 800);
    EXPECT_EQ(view.size(), QSize(4, 800));
    EXPECT_TRUE(view.flags() & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(view.flags() & Qt::X11BypassWindowManagerHint);
    EXPECT_FALSE(view.flags() & Qt::WindowTransparentForInput) << "it must take the drag";
    auto owner = std::make_shared<RecordingOwner>();
    view.setOwner(owner);
    std::unique_ptr<QMimeData> mime(fileDrag());
    const QPointF at(2, 10);

    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction | Qt::MoveAction, mime.get(), Qt::LeftButton,
                          Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
    QDragMoveEvent move(at.toPoint(), Qt::CopyAction | Qt::MoveAction, mime.get(), Qt::LeftButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &move);
    EXPECT_TRUE(move.isAccepted());
    EXPECT_EQ(move.dropAction(), Qt::CopyAction);
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(&view, &leave);
    QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_EQ(drop.dropAction(), Qt::CopyAction) << "a copy, never a move";
    EXPECT_EQ(owner->calls, (std::vector<std::string>{"enter", "enter", "exit", "drop"}));
    ASSERT_EQ(owner->dropped.size(), 1u);
    EXPECT_EQ(owner->dropped[0], DragPasteboardContent::copy(*mime));

    // An owner that refuses the drop, then none at all: the drag still gets copy, the drop is refused.
    owner->accepts = false;
    QDropEvent refused(at, Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &refused);
    EXPECT_FALSE(refused.isAccepted());
    view.clearOwner();
    QDragMoveEvent ownerless(at.toPoint(), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &ownerless);
    EXPECT_TRUE(ownerless.isAccepted());
    EXPECT_EQ(ownerless.dropAction(), Qt::CopyAction);
    QDropEvent orphan(at, Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &orphan);
    EXPECT_FALSE(orphan.isAccepted());
    EXPECT_EQ(owner->calls.size(), 5u) << "nothing reaches a cleared owner";
}

TEST(AppKitSeamCaptureView, IsPlacedByItsBottomLeftCornerOnTheMainScreen) {
    const QRect main = QGuiApplication::primaryScreen()->geometry();
    AppKitSeamCaptureView view(4, 100);
    view.setFrameOrigin({50, 20});
    EXPECT_EQ(view.position(), QPoint(main.left() + 50, main.top() + main.height() - 120));
    EXPECT_EQ(view.windowNumber(), 0u) << "no number before it is shown";
}

}  // namespace
}  // namespace seamcaptureview
}  // namespace ferrovel
