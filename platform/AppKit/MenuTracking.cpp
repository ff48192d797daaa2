/*
 * Forwards the opening and closing of connected menus to registered observers: Qt's signals feed
 * one shared report, which walks the observers in the order they were added.
 */
#include "platform/AppKit/MenuTracking.h"

#include <vector>

#include <QMenu>

namespace ferrovel::platform {

uint64_t MenuTracking::addObserver(Observer observer) {
    const uint64_t token = nextToken_++;
    observers_.emplace(token, std::make_shared<Observer>(std::move(observer)));
    return token;
}

void MenuTracking::removeObserver(uint64_t token) {
    observers_.erase(token);
}

void MenuTracking::track(QMenu& menu) {
    QMenu* const sender = &menu;
    // The menu is also the context object, so the connection ends with it; `this` is held raw and
    // must outlive the menu.
    QObject::connect(&menu, &QMenu::aboutToShow, &menu,
                     [this, sender] { report(Phase::began, static_cast<int>(sender->actions().size())); });
    QObject::connect(&menu, &QMenu::aboutToHide, &menu,
                     [this, sender] { report(Phase::ended, static_cast<int>(sender->actions().size())); });
}

void MenuTracking::report(Phase phase, int items) {
    // An observer may remove observers: walk a copy and skip the ones removed on the way.
    std::vector<std::weak_ptr<Observer>> current;
    for (const auto& entry : observers_)
        current.push_back(entry.second);
    // Locking keeps an observer alive while it runs, even if it removes itself.
    for (const auto& weak : current)
        if (const auto observer = weak.lock(); observer && *observer)
            (*observer)(phase, items);
}

}  // namespace ferrovel::platform
