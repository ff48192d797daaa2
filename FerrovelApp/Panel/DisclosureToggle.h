#pragma once
#include <QtQml/qqmlregistration.h>
#include <QJSValue>
#include <QObject>

#include <functional>

namespace ferrovel {

// What a collapsible card's header does when clicked: reads the flag, runs the host's pre-expand
// action first when the card is about to expand (never on collapse), then flips the flag, animated
// or not as the host asks. A host that sets the flag itself goes around this and runs nothing.
namespace DisclosureToggle {

using Read = std::function<bool()>;
using Write = std::function<void(bool expanded, bool animated)>;

void toggle(const Read& read, const Write& write, const std::function<void()>& preExpand, bool animates);

}  // namespace DisclosureToggle

// The toggle as views call it.
class Disclosure : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // The flag after the click; calls `preExpand` first when it is a function and `expanded` is false.
    Q_INVOKABLE bool toggled(bool expanded, const QJSValue& preExpand) const;
};

}  // namespace ferrovel
