#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class QMenu;

namespace ferrovel::platform {

// One notifier for every menu of the application: each tracked menu reports when it opens and when
// it closes, so a floating panel can stay open while a menu is in use. Lives on the GUI thread.
class MenuTracking {
public:
    enum class Phase : uint8_t { began, ended };
    // The phase and the number of items of the menu that reported it (-1: not a menu with items).
    using Observer = std::function<void(Phase, int items)>;

    // The token removes the observer; unknown or removed tokens are ignored.
    uint64_t addObserver(Observer observer);
    void removeObserver(uint64_t token);
    size_t observerCount() const { return observers_.size(); }

    // From now on the menu reports its opening and closing here, until it is destroyed.
    void track(QMenu& menu);
    // What a tracked menu reports; callable directly for menus that are not QMenus.
    void report(Phase phase, int items = -1);

private:
    uint64_t nextToken_ = 1;
    std::map<uint64_t, std::shared_ptr<Observer>> observers_;
};

}  // namespace ferrovel::platform
