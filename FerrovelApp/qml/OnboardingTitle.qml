import QtQuick
import Ferrovel.Design

// An onboarding step's title.
Item {
    id: title

    // A localisation key, which is also the English text.
    property string text

    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight

    Text {
        id: label
        objectName: "onboardingTitleText"
        width: title.width
        text: qsTr(title.text)
        textFormat: Text.PlainText
        font: {
            const f = Type.font(23, Font.Bold);
            f.letterSpacing = -0.4;
            return f;
        }
        color: Brand.ink
    }
}
