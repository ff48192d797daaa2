import QtQuick

// A Mac's reachability as a small dot.
Rectangle {
    implicitWidth: 7
    implicitHeight: 7
    radius: 3.5
}
