import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Ferrovel.Design

// The Copy on Select pane: the switch that turns copy on select on and off, and its three options,
// greyed out while it is off. Every control stores its setting the moment it changes; the copy on
// select controller reads the settings itself.
Item {
    id: pane

    implicitWidth: 580
    implicitHeight: 560

    SettingBinding {
        id: accuracySetting
        key: "app.ferrovel.settings.selectToCopyAccuracy"
        fallback: "balanced"
    }

    readonly property bool copyOnSelectOn: enabledRow.setting.value === true

    SettingsForm {
        anchors.fill: parent

        SettingsSection {
            objectName: "selectToCopySection"
            footer: qsTr("When an app reports its selected text, every selection gesture copies regardless of the level above.")

            SettingsSwitchRow {
                id: enabledRow
                name: "selectToCopyEnabled"
                key: "app.ferrovel.settings.selectToCopyEnabled"
                fallback: true
                title: qsTr("Copy on select")
                caption: qsTr("Automatically copy text when you select it.")
            }
            SettingsSwitchRow {
                name: "selectToCopySkipWhenEditing"
                key: "app.ferrovel.settings.selectToCopySkipWhenEditing"
                fallback: true
                controlEnabled: pane.copyOnSelectOn
                title: qsTr("Skip editable text")
                caption: qsTr("Selecting text you can edit — a note, an email draft, a message box — leaves your clipboard alone.")
            }
            SettingsRow {
                objectName: "selectToCopyAccuracyRow"
                title: qsTr("Detection")
                // No application here shows its Copy command to press, so the level changes nothing yet.
                caption: qsTr("Only affects apps that hide their selection. Precise never copies from them. Balanced adds a drag or Shift-click, plus double-click and Shift-arrow on read-only content, and double-click in apps like Discord that hide everything. Eager adds those everywhere, which may over-copy.")
                         + " " + qsTr("On Linux every level behaves like Precise.")

                SegmentedPicker {
                    objectName: "accuracyPicker"
                    enabled: pane.copyOnSelectOn
                    Accessible.name: qsTr("Detection")
                    model: [{"title": qsTr("Precise"), "value": "precise"},
                        {"title": qsTr("Balanced"), "value": "balanced"},
                        {"title": qsTr("Eager"), "value": "aggressive"}]
                    // A stored value that is none of the three chooses no segment.
                    value: accuracySetting.value
                    onPicked: choice => accuracySetting.value = choice
                }
            }
            SettingsSwitchRow {
                name: "selectToCopyShowHUD"
                key: "app.ferrovel.settings.selectToCopyShowHUD"
                fallback: true
                controlEnabled: pane.copyOnSelectOn
                title: qsTr("Show copied flash")
                caption: qsTr("Briefly show Copied after an auto-copy.")
            }
        }
    }
}
