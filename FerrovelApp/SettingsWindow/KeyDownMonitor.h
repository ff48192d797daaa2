#pragma once
#include <QKeyEvent>
#include <QObject>
#include <QPointer>

#include <functional>

namespace ferrovel {

// While it lives, every key press the application receives goes to `handler` and to nothing else:
// no window, control or shortcut sees it (auto-repeats included). Presses of a modifier key alone
// are swallowed without reaching the handler. Key releases pass. An application event filter,
// installed on construction and removed on destruction; GUI thread only.
class KeyDownMonitor : public QObject {
public:
    using Handler = std::function<void(const QKeyEvent&)>;

    KeyDownMonitor(QObject& application, Handler handler);
    ~KeyDownMonitor() override;
    KeyDownMonitor(const KeyDownMonitor&) = delete;
    KeyDownMonitor& operator=(const KeyDownMonitor&) = delete;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QObject> application_;
    Handler handler_;
};

}  // namespace ferrovel
