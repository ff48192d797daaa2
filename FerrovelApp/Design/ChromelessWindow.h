#pragma once
#include <QtQml/qqmlregistration.h>
#include <QMetaObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

namespace ferrovel {

// An invisible item that gives the window it is placed in the application's window treatment and
// reports the window: `attached` once per window it joins (again when moved to another), and
// `willClose` when that window is about to close, if a handler was set when it attached.
//
// Treatment: without minimize and zoom the window is frameless (its content draws its own close
// button); with them it keeps the window manager's decorations. A tall title bar reserves
// `topInset` (28 points) above the content.
class ChromelessWindow : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(
        bool showsMinimizeZoom READ showsMinimizeZoom WRITE setShowsMinimizeZoom NOTIFY treatmentChanged)
    Q_PROPERTY(bool tallTitlebar READ tallTitlebar WRITE setTallTitlebar NOTIFY treatmentChanged)
    Q_PROPERTY(qreal topInset READ topInset NOTIFY treatmentChanged)
    Q_PROPERTY(QQuickWindow* attachedWindow READ attachedWindow NOTIFY attached)

public:
    explicit ChromelessWindow(QQuickItem* parent = nullptr);
    ~ChromelessWindow() override;

    bool showsMinimizeZoom() const { return showsMinimizeZoom_; }
    void setShowsMinimizeZoom(bool value);
    bool tallTitlebar() const { return tallTitlebar_; }
    void setTallTitlebar(bool value);
    qreal topInset() const { return tallTitlebar_ ? 28 : 0; }
    QQuickWindow* attachedWindow() const { return window_; }

    // The window flags of the treatment, given a window's current flags.
    static Qt::WindowFlags treatedFlags(Qt::WindowFlags flags, bool showsMinimizeZoom);

signals:
    void treatmentChanged();
    void attached(QQuickWindow* window);
    void willClose();

protected:
    void itemChange(ItemChange change, const ItemChangeData& data) override;

private:
    void applyTreatment(QQuickWindow* window);
    void attach(QQuickWindow* window);

    bool showsMinimizeZoom_ = false;
    bool tallTitlebar_ = false;
    QPointer<QQuickWindow> window_;
    QMetaObject::Connection closing_;
};

}  // namespace ferrovel
