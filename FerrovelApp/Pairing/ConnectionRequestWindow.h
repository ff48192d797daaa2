#pragma once
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

#include <memory>

#include "FerrovelApp/Pairing/ConnectionRequestPanel.h"
#include "platform/Log/Logger.h"

class QQmlEngine;

namespace ferrovel {

// The connection request as a Qt Quick tool window titled "Connection Request": the window manager's
// title bar with only a close button, always on top, shown centred on the primary screen without
// taking the focus, so the user's application keeps it. The first press inside the window lets it
// take the focus (and asks for it), after which Escape denies. Kept, hidden, when closed by hand.
class QuickConnectionRequestPanel final : public QObject, public ConnectionRequestPanel {
    Q_OBJECT

public:
    // Null when the view cannot be made (logged).
    static std::unique_ptr<QuickConnectionRequestPanel> make(QQmlEngine& engine,
                                                             const ConnectionRequestContent& content,
                                                             Answers answers);
    ~QuickConnectionRequestPanel() override;

    void update(const ConnectionRequestContent& content) override;
    void close() override;
    QObject* accessibleElement() override { return view_; }

    QQuickWindow& window() { return *window_; }
    QQuickItem* view() const { return view_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private Q_SLOTS:
    // The view's buttons and its Escape key.
    void pairSlot();
    void denySlot();

private:
    QuickConnectionRequestPanel(std::unique_ptr<QQuickWindow> window, QQuickItem* view, Answers answers);
    void fitAndCentre();

    std::unique_ptr<QQuickWindow> window_;
    QPointer<QQuickItem> view_;
    Answers answers_;
    bool closingForPresenter_ = false;
};

// Makes QuickConnectionRequestPanels in the views' engine, which must outlive it.
class QuickConnectionRequestWindows final : public ConnectionRequestWindows {
public:
    explicit QuickConnectionRequestWindows(QQmlEngine& engine) : engine_(engine) {}
    std::unique_ptr<ConnectionRequestPanel> open(const ConnectionRequestContent& content,
                                                 ConnectionRequestPanel::Answers answers) override;

private:
    QQmlEngine& engine_;
};

}  // namespace ferrovel
