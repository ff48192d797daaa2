import QtQuick
import QtQuick.Layouts

// The welcome step's three capabilities side by side, equally wide, as tall as the tallest needs.
RowLayout {
    id: chips

    spacing: 8

    Repeater {
        model: [
            { icon: "keyboard", title: QT_TR_NOOP("Share"), detail: QT_TR_NOOP("One set of input, every machine.") },
            { icon: "arrow.right", title: QT_TR_NOOP("Cross"), detail: QT_TR_NOOP("Edge to edge, no clicks.") },
            { icon: "checkmark.shield", title: QT_TR_NOOP("Secure"), detail: QT_TR_NOOP("Paired, pinned, encrypted.") }
        ]
        CapabilityChip {
            required property var modelData
            objectName: "capabilityChip"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            Layout.minimumHeight: implicitHeight
            icon: modelData.icon
            title: modelData.title
            detail: modelData.detail
        }
    }
}
