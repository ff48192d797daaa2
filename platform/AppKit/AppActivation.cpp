#include "platform/AppKit/AppActivation.h"

#include <vector>

#include <QGuiApplication>

namespace ferrovel::platform {

uint64_t AppActivation::addObserver(Observer observer) {
    const uint64_t token = nextToken_++;
    observers_.emplace(token, std::make_shared<Observer>(std::move(observer)));
    return token;
}

uint64_t AppActivation::addResignObserver(Observer observer) {
    const uint64_t token = nextToken_++;
    resignObservers_.emplace(token, std::make_shared<Observer>(std::move(observer)));
    return token;
}

void AppActivation::removeObserver(uint64_t token) {
    observers_.erase(token);
    resignObservers_.erase(token);
}

void AppActivation::becameActive() {
    notify(observers_);
}

void AppActivation::resignedActive() {
    notify(resignObservers_);
}

void AppActivation::notify(const std::map<uint64_t, std::shared_ptr<Observer>>& observers) {
    // An observer may add or remove observers: walk a copy, skipping the ones removed on the way.
    std::vector<std::weak_ptr<Observer>> current;
    for (const auto& entry : observers)
        current.push_back(entry.second);
    for (const auto& weak : current) {
        if (auto observer = weak.lock(); observer && *observer)
            (*observer)();
    }
}

GuiAppActivation::GuiAppActivation(QGuiApplication& application)
    : wasActive_(QGuiApplication::applicationState() == Qt::ApplicationActive) {
    connection_ = QObject::connect(&application, &QGuiApplication::applicationStateChanged,
                                   [this](Qt::ApplicationState state) {
                                       const bool active = state == Qt::ApplicationActive;
                                       if (active)
                                           becameActive();
                                       else if (wasActive_)
                                           resignedActive();
                                       wasActive_ = active;
                                   });
}

GuiAppActivation::~GuiAppActivation() {
    QObject::disconnect(connection_);
}

}  // namespace ferrovel::platform
