import QtQuick

// A hotkey as a row of key caps, in order.
Row {
    id: cluster

    property var glyphs: []
    property bool emphasized: false

    spacing: 5

    Repeater {
        model: cluster.glyphs
        KeyCapView {
            required property string modelData
            anchors.verticalCenter: parent.verticalCenter
            glyph: modelData
            emphasized: cluster.emphasized
        }
    }
}
