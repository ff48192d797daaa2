import QtQuick
import QtQuick.Controls.Basic
import Ferrovel.Design

// Exclusive choices as one row of segments, the chosen one filled with the palette's highlight. It
// takes its natural size: every segment as wide as the widest label. `model` lists the choices as
// {"title", "value"}; `value` is the chosen value (bind it to the setting) and `picked` hands over
// the one the user clicked, which the owner stores.
Control {
    id: picker

    property var model: []
    property var value
    // The label's point size.
    property real pointSize: 12

    signal picked(var value)

    readonly property int chosenIndex: {
        for (let i = 0; i < picker.model.length; ++i)
            if (picker.model[i].value === picker.value)
                return i;
        return -1;
    }
    readonly property real segmentWidth: {
        let widest = 0;
        for (let i = 0; i < labelWidths.count; ++i) {
            const label = labelWidths.itemAt(i);
            if (label)
                widest = Math.max(widest, label.implicitWidth);
        }
        return Math.ceil(widest) + 24;
    }

    padding: 1
    implicitWidth: segments.implicitWidth + leftPadding + rightPadding
    implicitHeight: segments.implicitHeight + topPadding + bottomPadding
    opacity: enabled ? 1 : 0.45
    focusPolicy: Qt.NoFocus

    Accessible.role: Accessible.Grouping

    // The labels measured unseen, in the chosen segment's heavier weight, for the common width.
    Repeater {
        id: labelWidths
        model: picker.model
        Text {
            visible: false
            text: modelData.title
            textFormat: Text.PlainText
            font: Type.font(picker.pointSize, Font.DemiBold)
        }
    }

    background: Rectangle {
        objectName: "segmentedPickerTrack"
        radius: 6
        color: picker.palette.button
        border.width: 1
        border.color: picker.palette.mid
    }

    contentItem: Row {
        id: segments

        Repeater {
            model: picker.model

            Button {
                id: segment
                required property var modelData
                required property int index
                readonly property bool chosen: index === picker.chosenIndex

                objectName: "segment_" + modelData.value
                width: picker.segmentWidth
                checkable: false
                checked: chosen
                focusPolicy: Qt.TabFocus
                topPadding: 3
                bottomPadding: 3
                leftPadding: 8
                rightPadding: 8
                text: modelData.title
                onClicked: picker.picked(modelData.value)

                Accessible.role: Accessible.RadioButton
                Accessible.name: text
                Accessible.checkable: true
                Accessible.checked: chosen

                contentItem: Text {
                    objectName: "segmentLabel"
                    text: segment.text
                    textFormat: Text.PlainText
                    font: Type.font(picker.pointSize, segment.chosen ? Font.DemiBold : Font.Medium)
                    color: segment.chosen ? picker.palette.highlightedText : picker.palette.buttonText
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                }
                background: Item {
                    Rectangle {
                        objectName: "segmentFill"
                        anchors.fill: parent
                        radius: 5
                        color: segment.chosen ? picker.palette.highlight
                                              : segment.down ? picker.palette.midlight : "transparent"
                    }
                    // A hairline between two segments neither of which is chosen.
                    Rectangle {
                        visible: segment.index > 0 && !segment.chosen && segment.index - 1 !== picker.chosenIndex
                        x: -0.5
                        y: 4
                        width: 1
                        height: parent.height - 8
                        color: picker.palette.mid
                    }
                    Rectangle {
                        objectName: "focusRing"
                        visible: segment.visualFocus
                        anchors.fill: parent
                        radius: 5
                        color: "transparent"
                        border.width: 2
                        border.color: picker.palette.highlight
                    }
                }
            }
        }
    }
}
