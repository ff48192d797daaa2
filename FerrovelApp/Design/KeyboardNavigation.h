#pragma once
#include <QtQml/qqmlregistration.h>
#include <QObject>

class QQuickItem;

namespace ferrovel {

// What the keyboard does beyond Tab in a view of buttons: Return and Enter press the button the
// keyboard is on as Space does, and a scrolling area shows the control the focus moved to.
class KeyboardNavigation : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Keyboard)
    QML_SINGLETON

public:
    using QObject::QObject;

    // Presses the enabled button that has the keyboard focus in `within`'s window, with Space as the
    // user would (so a switch toggles too); false, pressing nothing, where the focus is on no button.
    Q_INVOKABLE bool pressFocusedButton(QQuickItem* within) const;
    // Scrolls `flickable` (a Flickable) the least that shows `item`, one of its content's items, whole
    // (its top where it is taller than the view); does nothing for an item outside it.
    Q_INVOKABLE void scrollToShow(QQuickItem* flickable, QQuickItem* item) const;
};

}  // namespace ferrovel
