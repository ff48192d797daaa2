import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Ferrovel.Design

// The Control & Edges pane: the three global hotkeys, how the pointer crosses screen edges, the cues
// where it arrives and the pointer and scroll feel. Every control stores its setting the moment it
// changes; a stored hotkey change also asks the central app model to apply the edge settings again.
Item {
    id: pane

    // The central app model.
    property QtObject pairing

    readonly property alias model: paneModel

    implicitWidth: 580
    implicitHeight: 560

    ControlEdgesPaneModel {
        id: paneModel
        pairing: pane.pairing
    }
    // The one recorder of the pane that may record.
    ActiveRecorderSlot {
        id: recorderSlot
    }

    SettingBinding {
        id: controlHotkey
        key: "app.ferrovel.settings.controlHotkey"
        fallback: paneModel.defaultReturn
    }
    SettingBinding {
        id: jumpHotkey
        key: "app.ferrovel.settings.jumpHotkey"
        fallback: paneModel.defaultJump
    }
    SettingBinding {
        id: lockHotkey
        key: "app.ferrovel.settings.lockHotkey"
        fallback: paneModel.defaultLock
    }
    SettingBinding {
        id: thresholdSetting
        key: "app.ferrovel.settings.pushThroughThreshold"
        fallback: 0.12
    }
    SettingBinding {
        id: pointerDevice
        key: "app.ferrovel.settings.pointerInputDevice"
        fallback: "auto"
    }
    SettingBinding {
        id: trackpadSetting
        key: "app.ferrovel.settings.pointerTrackpadSensitivity"
        fallback: 1.0
    }
    SettingBinding {
        id: scrollSetting
        key: "app.ferrovel.settings.scrollRemoteSensitivity"
        fallback: 1.1
    }

    // A row with a hotkey recorder over one stored combination.
    component HotkeyRow: SettingsRow {
        id: hotkeyRow
        property string name
        property SettingBinding setting
        property string defaultCombo
        property var taken: []
        property string usualCaption
        // Another program (the desktop's own shortcut) keeps this combination for itself.
        property bool heldElsewhere: false

        objectName: name + "Row"
        caption: heldElsewhere ? qsTr("Already in use by another program. Record another combination.")
                               : usualCaption

        HotkeyRecorderView {
            objectName: hotkeyRow.name + "Recorder"
            comboEncoded: hotkeyRow.setting.value === undefined ? "" : String(hotkeyRow.setting.value)
            defaultCombo: hotkeyRow.defaultCombo
            takenCombos: hotkeyRow.taken
            slot: recorderSlot
            onEdited: encoded => hotkeyRow.setting.value = encoded
        }
    }

    // A row with a slider over one stored factor, its caption naming the percentage.
    component FactorRow: SettingsRow {
        id: factorRow
        property string name
        property SettingBinding setting
        property alias from: slider.from
        property alias to: slider.to
        readonly property real factor: Number(setting.value)

        objectName: name + "Row"

        Slider {
            id: slider
            objectName: factorRow.name + "Slider"
            implicitWidth: 160
            width: 160
            stepSize: 0.05
            snapMode: Slider.SnapAlways
            value: factorRow.factor
            // What a step means, stored without the floating-point remainder of the step count.
            onMoved: factorRow.setting.value = paneModel.snapped(value)
            Accessible.name: factorRow.title

            FocusRing {
                shown: slider.visualFocus
                cornerRadius: 4
            }
        }
    }

    SettingsForm {
        anchors.fill: parent

        SettingsSection {
            objectName: "shortcutsSection"
            header: qsTr("Shortcuts")

            HotkeyRow {
                name: "returnHotkey"
                title: qsTr("Return hotkey")
                usualCaption: qsTr("Instantly brings control back to this Mac. Works from any Mac.")
                heldElsewhere: paneModel.returnHeldElsewhere
                setting: controlHotkey
                defaultCombo: paneModel.defaultReturn
                taken: paneModel.takenByReturn
            }
            HotkeyRow {
                name: "jumpHotkey"
                title: qsTr("Jump hotkey")
                usualCaption: qsTr("Opens the Jump to… switcher from any Mac.")
                heldElsewhere: paneModel.jumpHeldElsewhere
                setting: jumpHotkey
                defaultCombo: paneModel.defaultJump
                taken: paneModel.takenByJump
            }
            HotkeyRow {
                name: "lockHotkey"
                title: qsTr("Lock pointer hotkey")
                usualCaption: qsTr("Keeps the pointer on the Mac it is on. Press again to unlock.")
                heldElsewhere: paneModel.lockHeldElsewhere
                setting: lockHotkey
                defaultCombo: paneModel.defaultLock
                taken: paneModel.takenByLock
            }
        }

        SettingsSection {
            objectName: "edgesSection"
            header: qsTr("Edges")

            SettingsSwitchRow {
                id: frictionRow
                name: "pushThroughFriction"
                key: "app.ferrovel.settings.pushThroughFriction"
                fallback: true
                title: qsTr("Push-through friction")
                caption: qsTr("A deliberate push crosses; an accidental brush doesn't.")
            }
            SettingsRow {
                objectName: "edgeSensitivityRow"
                title: qsTr("Edge sensitivity")
                caption: qsTr("How firmly you push a screen edge to cross.")

                SegmentedPicker {
                    objectName: "sensitivityPicker"
                    enabled: frictionRow.setting.value === true
                    model: [{"title": qsTr("Light"), "value": "light"},
                        {"title": qsTr("Medium"), "value": "medium"},
                        {"title": qsTr("Firm"), "value": "firm"}]
                    value: paneModel.sensitivityShown(thresholdSetting.value)
                    onPicked: choice => thresholdSetting.value = paneModel.thresholdFor(choice)
                }
            }
            SettingsSwitchRow {
                name: "easyEdgeCrossing"
                key: "app.ferrovel.settings.easyEdgeCrossing"
                fallback: true
                title: qsTr("Easy edge crossing")
                caption: qsTr("Use the whole edge when it leads to another Mac. The pointer enters at the nearest shared point.")
            }
            SettingsSwitchRow {
                name: "edgePeek"
                key: "app.ferrovel.settings.edgePeek"
                fallback: true
                title: qsTr("Edge peek")
                caption: qsTr("The far Mac's edge glows as your pointer approaches.")
            }
        }

        SettingsSection {
            objectName: "arrivalSection"
            header: qsTr("Pointer arrival")

            SettingsSwitchRow {
                name: "arrivalRipple"
                key: "app.ferrovel.settings.arrivalRipple"
                fallback: true
                title: qsTr("Ripple where the pointer lands")
                caption: qsTr("A ring marks the spot, so a jump doesn't leave you hunting for the cursor.")
            }
            SettingsSwitchRow {
                name: "arrivalNotice"
                key: "app.ferrovel.settings.arrivalNotice"
                fallback: true
                title: qsTr("Name the Mac you came from")
                caption: qsTr("A tab by the notch says which Mac handed the pointer over. Jumps only — crossing an edge already says it.")
            }
        }

        SettingsSection {
            objectName: "pointerSection"
            header: qsTr("Pointer")

            SettingsRow {
                objectName: "pointerDeviceRow"
                title: qsTr("Pointer device")
                caption: qsTr("Match the cursor feel to your device. Auto follows the trackpad; pick Mouse if you mostly use a mouse.")

                MenuPicker {
                    id: deviceMenu
                    objectName: "pointerDeviceMenu"
                    model: [{"title": qsTr("Auto"), "value": "auto"},
                        {"title": qsTr("Trackpad"), "value": "trackpad"},
                        {"title": qsTr("Mouse"), "value": "mouse"}]
                    // An unknown stored text reads as Auto, as the pointer code reads it.
                    function selectedIndex() {
                        return count > 0 ? Math.max(0, indexOfValue(pointerDevice.value)) : -1;
                    }
                    currentIndex: selectedIndex()
                    onActivated: {
                        pointerDevice.value = currentValue;
                        currentIndex = Qt.binding(() => selectedIndex());
                    }
                    Accessible.name: qsTr("Pointer device")
                }
            }
            FactorRow {
                name: "trackpadSensitivity"
                title: qsTr("Trackpad sensitivity")
                caption: paneModel.trackpadCaption(factor)
                setting: trackpadSetting
                from: 0.3
                to: 1.5
            }
            FactorRow {
                name: "scrollSensitivity"
                title: qsTr("Scroll sensitivity")
                caption: paneModel.scrollCaption(factor)
                setting: scrollSetting
                from: 0.5
                to: 1.5
            }
        }
    }
}
