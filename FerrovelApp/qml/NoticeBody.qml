import QtQuick
import Ferrovel.Design

// A notice's body text: shown whole, wrapped at the width it is given.
Text {
    textFormat: Text.PlainText
    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
    font: Type.font(11.5)
    color: Brand.ink
}
