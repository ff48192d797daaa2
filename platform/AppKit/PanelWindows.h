#pragma once
#include <functional>

#include <QObject>
#include <QPointF>

class QCoreApplication;
class QWindow;

namespace ferrovel::platform {

// Whether `window` is `target` or hangs from it (a dialog or popup whose transient parent chain
// reaches it). At most 8 windows are compared: the window itself and 7 of its ancestors.
bool isWindow(const QWindow* window, const QWindow* target);

// Sees every mouse press the application's own windows receive, before the window handles it, and
// lets it pass on unchanged: a floating panel uses it to close when the user clicks elsewhere.
// Presses in other programs' windows never reach it. Lives on the GUI thread; the filter is
// installed while the object exists.
class LocalClickMonitor final : public QObject {
public:
    // The window pressed in and the press's position in that window.
    using Handler = std::function<void(QWindow& window, QPointF position)>;

    LocalClickMonitor(QCoreApplication& application, Handler handler);
    ~LocalClickMonitor() override;
    LocalClickMonitor(const LocalClickMonitor&) = delete;
    LocalClickMonitor& operator=(const LocalClickMonitor&) = delete;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QCoreApplication* application_;
    Handler handler_;
};

}  // namespace ferrovel::platform
