import QtQuick
import QtQuick.Controls.Basic
import Ferrovel.Design

// A settings form's switch: off, its track and knob outline are drawn in the third ink, so that
// they read on the card (3:1 or more) in light and dark; on, the track is the accent.
Switch {
    palette.midlight: Brand.ink3
    palette.mid: Brand.ink3
    palette.window: Brand.card
    palette.light: Brand.card
    palette.dark: Appearance.accent
    palette.highlight: Appearance.accent
}
