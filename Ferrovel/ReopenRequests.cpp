/*
 * Turns readable data on the listener's socket into calls of onReopen, through a notifier on the
 * Qt event loop of the thread that made this object.
 */
#include "Ferrovel/ReopenRequests.h"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <QWindow>

#include <algorithm>

#include "FerrovelApp/Shell/AppWindows.h"

namespace ferrovel {

ReopenRequests::ReopenRequests(platform::InstanceReopenListener listener,
                               std::function<void(bool hasVisibleWindows, std::optional<uint32_t> startTime)> onReopen)
    : listener_(std::move(listener)), onReopen_(std::move(onReopen)) {
    notifier_ = std::make_unique<QSocketNotifier>(listener_.descriptor(), QSocketNotifier::Read);
    // The connection captures this, so the object has to stay at one address while the notifier
    // lives.
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { take(); });
}

ReopenRequests::~ReopenRequests() {
    // The notifier watches the listener's descriptor, so it goes first.
    notifier_.reset();
}

bool ReopenRequests::hasVisibleWindows() {
    const auto windows = QGuiApplication::topLevelWindows();
    return std::any_of(windows.begin(), windows.end(), [](const QWindow* window) {
        return window->isVisible() && AppWindows::keepsApplicationRegular(*window);
    });
}

void ReopenRequests::take() {
    // Requests that came together are one reopen: the second would find the window the first opened.
    const auto taken = listener_.takeRequestsWithStartTime();
    // Three requests taken together give one call; a wake-up that yields none gives no call.
    if (taken.count > 0 && onReopen_)
        onReopen_(hasVisibleWindows(), taken.startTime);
}

}  // namespace ferrovel
