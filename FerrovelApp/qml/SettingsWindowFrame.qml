import QtQuick
import QtQuick.Window
import Ferrovel.Design

// The Settings window: an ordinary decorated window of 820 by 560 points (at least 720 by 480) whose
// content fills it.
Window {
    id: frame

    property Component content

    title: qsTr("Settings")
    width: 820
    height: 560
    minimumWidth: 720
    minimumHeight: 480
    color: Brand.card

    ChromelessWindow {
        showsMinimizeZoom: true
    }

    Loader {
        objectName: "settingsContent"
        anchors.fill: parent
        sourceComponent: frame.content
    }
}
