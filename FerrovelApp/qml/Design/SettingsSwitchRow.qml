import QtQuick
import QtQuick.Controls.Basic
import Ferrovel.Design

// A settings row whose control is a switch over one stored Boolean: it shows the stored value (or
// `fallback` where none is registered) and stores each flip at once. `name` prefixes the object
// names of the row ("<name>Row") and of its switch ("<name>Switch").
SettingsRow {
    id: switchRow

    property string name
    property alias key: binding.key
    property alias fallback: binding.fallback
    // The stored setting, for the pane's own rules (what it enables, what a flip asks for).
    readonly property alias setting: binding
    readonly property alias control: toggle
    // Off greys the switch out; its stored value stays as it is.
    property bool controlEnabled: true

    // The user flipped the switch to `on` (already stored).
    signal toggled(bool on)

    objectName: name + "Row"

    SettingBinding {
        id: binding
        fallback: true
    }

    FormSwitch {
        id: toggle
        objectName: switchRow.name + "Switch"
        enabled: switchRow.controlEnabled
        // The form's palette draws a disabled switch like an enabled one.
        opacity: enabled ? 1 : 0.4
        checked: binding.value === true
        onToggled: {
            binding.value = checked;
            // Back to the stored value, should the store have refused it.
            checked = Qt.binding(() => binding.value === true);
            switchRow.toggled(checked);
        }
        Accessible.name: switchRow.title
    }
}
