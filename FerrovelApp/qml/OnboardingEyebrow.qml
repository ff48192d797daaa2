import QtQuick
import Ferrovel.Design

// The small upper-case line above an onboarding step's title.
Item {
    id: eyebrow

    // A localisation key, which is also the English text.
    property string text

    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight

    Text {
        id: label
        objectName: "onboardingEyebrowText"
        width: eyebrow.width
        text: qsTr(eyebrow.text).toLocaleUpperCase()
        textFormat: Text.PlainText
        font: {
            const f = Type.font(11, Font.Bold);
            f.letterSpacing = 1.6;
            return f;
        }
        color: Brand.brandInk
    }
}
