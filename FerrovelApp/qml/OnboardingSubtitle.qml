import QtQuick
import Ferrovel.Design

// The wrapping lines under an onboarding step's title: as tall as its wrapped lines need, never
// cut. Give it a width to wrap in.
Item {
    id: subtitle

    // A localisation key, which is also the English text.
    property string text
    // How wrapped lines align: Text.AlignLeft, Text.AlignHCenter or Text.AlignRight.
    property int alignment: Text.AlignLeft

    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight

    Text {
        id: label
        objectName: "onboardingSubtitleText"
        width: subtitle.width
        text: qsTr(subtitle.text)
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: subtitle.alignment
        font: metrics.font
        // Two points more between lines than the font's own spacing.
        lineHeightMode: Text.FixedHeight
        lineHeight: metrics.lineSpacing + 2
        color: Brand.ink2
    }

    FontMetrics {
        id: metrics
        font: Type.font(13.5)
    }
}
