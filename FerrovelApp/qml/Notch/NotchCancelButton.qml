import QtQuick
import Ferrovel.Design

// The panel's Cancel control: an "xmark" on a faint white circle.
Item {
    id: button
    signal clicked()
    objectName: "cancelButton"
    width: 20; height: 20
    Accessible.role: Accessible.Button
    Accessible.name: qsTranslate("NotchDropView", "Cancel")
    Accessible.onPressAction: button.clicked()
    Rectangle { anchors.fill: parent; radius: width / 2; color: Brand.alpha(Brand.notchInk, 0.12) }
    Symbol { anchors.centerIn: parent; name: "xmark"; pointSize: 10; color: Brand.alpha(Brand.notchInk, 0.55) }
    MouseArea { anchors.fill: parent; onClicked: button.clicked() }
}
