import QtQuick
import Ferrovel.Design

// The ring-and-triangle glyph, drawn into whatever frame it is given, in the frame that first shows it.
CMarkGlyph {
    gradientStart: Brand.g1
    gradientEnd: Brand.g2
    triangleFill: Brand.cream
}
