#pragma once
// The bounded wait of tests that run Qt on their own thread: windows, drags, the clipboard and D-Bus
// replies only move while this thread handles its events. Header only, for the test programs that
// link Qt; the rest of the test support stays free of it.
#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <utility>

#include "testsupport/Wait.h"

namespace ferrovel::testsupport {

// Handles this thread's pending Qt events, then runs `also` (a main queue to drain, say), until a
// condition holds or the bound passes; true when it held. A suite keeps one with its own bound:
// `const QtEventPump pumpUntil{30s};` and then `pumpUntil([&] { return ...; })`.
class QtEventPump {
public:
    explicit QtEventPump(std::chrono::milliseconds bound = defaultWaitBound, std::function<void()> also = {})
        : bound_(bound), also_(std::move(also)) {}

    bool operator()(const std::function<bool()>& condition) const { return (*this)(condition, bound_); }
    bool operator()(const std::function<bool()>& condition, std::chrono::milliseconds bound) const {
        return pumpUntil(
            [&] {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
                if (also_)
                    also_();
            },
            condition, bound);
    }

private:
    std::chrono::milliseconds bound_;
    std::function<void()> also_;
};

}  // namespace ferrovel::testsupport
