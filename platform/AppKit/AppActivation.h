#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include <QMetaObject>

class QGuiApplication;

namespace ferrovel::platform {

// Tells observers each time the application becomes the active one (its window takes the focus
// from another program's), and, apart, each time it stops being the active one. Observers run on the
// GUI thread, where this object lives.
class AppActivation {
public:
    using Observer = std::function<void()>;
    virtual ~AppActivation() = default;

    // Registers an observer; the token removes it.
    uint64_t addObserver(Observer observer);
    // Registers an observer of the application losing the focus to another program (or to none).
    uint64_t addResignObserver(Observer observer);
    // Removes either kind; unknown or already removed tokens are ignored.
    void removeObserver(uint64_t token);
    size_t observerCount() const { return observers_.size(); }

protected:
    // Calls the observers registered when it starts; one removed meanwhile is not called.
    void becameActive();
    void resignedActive();

private:
    static void notify(const std::map<uint64_t, std::shared_ptr<Observer>>& observers);

    uint64_t nextToken_ = 1;
    std::map<uint64_t, std::shared_ptr<Observer>> observers_;
    std::map<uint64_t, std::shared_ptr<Observer>> resignObservers_;
};

// The application's own state changes: every change to the active state.
class GuiAppActivation final : public AppActivation {
public:
    explicit GuiAppActivation(QGuiApplication& application);
    ~GuiAppActivation() override;
    GuiAppActivation(const GuiAppActivation&) = delete;
    GuiAppActivation& operator=(const GuiAppActivation&) = delete;

private:
    QMetaObject::Connection connection_;
    bool wasActive_ = false;
};

// Activations a test plays.
class ManualAppActivation final : public AppActivation {
public:
    void activate() { becameActive(); }
    void resign() { resignedActive(); }
};

}  // namespace ferrovel::platform
