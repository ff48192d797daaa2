import QtQuick
import Ferrovel.Design

// A hotkey chord in one baseline-aligned row: its runs shown verbatim, the globe key as a symbol
// at the text's size.
Row {
    id: row

    property string chord
    property font font: Type.font(11)
    property color color: Brand.ink

    readonly property var segments: Chords.segments(chord)

    FontMetrics {
        id: metrics
        font: row.font
    }

    Repeater {
        model: row.segments
        delegate: Loader {
            required property var modelData
            sourceComponent: modelData.kind === "globe" ? globe : run
            readonly property string runText: modelData.text
        }
    }

    Component {
        id: run
        Text {
            objectName: "chordRun"
            text: parent ? parent.runText : ""
            textFormat: Text.PlainText
            font: row.font
            color: row.color
        }
    }

    Component {
        id: globe
        Item {
            objectName: "chordGlobe"
            readonly property real glyphSize: metrics.height
            implicitWidth: glyphSize
            implicitHeight: metrics.height
            Symbol {
                name: "globe"
                pointSize: metrics.ascent
                color: row.color
                // Sits on the text's baseline like a capital letter.
                y: 0
                x: (parent.width - width) / 2
            }
        }
    }
}
