import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Ferrovel.Design

// The General pane: the name nearby Macs see, opening at login, the menu-bar icon, the theme, the
// interface language, the onboarding reset and diagnostics (the crash report mode, a bug report, the
// last sent report in a sheet and the install ID). Every control stores its setting the moment it
// changes; the login item, the look and the language override are reached through the pane's model.
Item {
    id: pane

    readonly property alias model: paneModel

    implicitWidth: 580
    implicitHeight: 560

    GeneralPaneModel {
        id: paneModel
    }

    SettingBinding {
        id: nameSetting
        key: "app.ferrovel.settings.broadcastDisplayName"
        fallback: ""
        // Every change, typed or not, is cleaned; the cleaned text comes back as one more change.
        onValueChanged: paneModel.nameEdited(value === undefined || value === null ? "" : String(value))
    }
    readonly property string nameText: nameSetting.value === undefined || nameSetting.value === null
                                       ? "" : String(nameSetting.value)

    SettingBinding {
        id: appearanceSetting
        key: "app.ferrovel.settings.appearance"
        fallback: "system"
    }
    SettingBinding {
        id: crashReportModeSetting
        key: "app.ferrovel.settings.crashReportMode"
        fallback: "ask"
    }
    property bool showingLastSentReport: false
    onShowingLastSentReportChanged: showingLastSentReport ? lastSentSheet.open() : lastSentSheet.close()
    // Read each time the pane shows; the Settings window makes the pane anew for every showing.
    Component.onCompleted: paneModel.loadLastSentReport()

    SettingBinding {
        id: languageSetting
        key: "app.ferrovel.settings.appLanguage"
        fallback: ""
    }

    SettingsForm {
        anchors.fill: parent

        SettingsSection {
            objectName: "discoverySection"
            header: qsTr("Nearby discovery")

            SettingsRow {
                objectName: "broadcastNameRow"
                title: qsTr("Broadcast name")
                caption: qsTr("The name nearby Macs see before pairing. Leave empty to show a random label.")

                ColumnLayout {
                    spacing: 4

                    TextField {
                        id: nameField
                        objectName: "broadcastNameField"
                        Layout.alignment: Qt.AlignRight
                        Layout.preferredWidth: 220
                        text: pane.nameText
                        placeholderText: qsTr("Random label")
                        placeholderTextColor: Brand.secondary
                        horizontalAlignment: TextInput.AlignLeft
                        leftPadding: 8
                        rightPadding: 8
                        topPadding: 5
                        bottomPadding: 5
                        font: Type.style("body")
                        color: Brand.ink
                        selectionColor: Brand.alpha(Appearance.accent, 0.35)
                        selectedTextColor: Brand.ink
                        selectByMouse: true
                        onTextEdited: nameSetting.value = text
                        Accessible.name: qsTr("Broadcast name")

                        background: Rectangle {
                            objectName: "broadcastNameFieldChrome"
                            radius: 7
                            color: Brand.field
                            border.width: nameField.activeFocus ? 2 : 1
                            border.color: nameField.activeFocus ? Appearance.accent : Brand.line

                            Behavior on border.width {
                                enabled: !Appearance.reduceMotion
                                NumberAnimation { duration: 120; easing.type: Easing.OutQuad }
                            }
                            Behavior on border.color {
                                enabled: !Appearance.reduceMotion
                                ColorAnimation { duration: 120; easing.type: Easing.OutQuad }
                            }
                        }
                    }
                    Text {
                        objectName: "thisMacLine"
                        Layout.alignment: Qt.AlignRight
                        Layout.maximumWidth: 220
                        visible: {
                            paneModel.hostName;  // read again once the model has its services
                            return paneModel.showsThisMacLine(pane.nameText);
                        }
                        text: paneModel.thisMacText
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font: Type.style("callout")
                        color: Brand.secondary
                    }
                }
            }
        }

        SettingsSection {
            objectName: "startupSection"
            header: qsTr("Startup")

            SettingsRow {
                objectName: "launchAtLoginRow"
                title: qsTr("Open at login")
                caption: qsTr("Ferrovel launches automatically and starts sharing.")

                ColumnLayout {
                    spacing: 4

                    FormSwitch {
                        id: loginSwitch
                        objectName: "launchAtLoginSwitch"
                        Layout.alignment: Qt.AlignRight
                        checked: paneModel.launchAtLogin
                        onToggled: {
                            paneModel.setLaunchAtLogin(checked);
                            checked = Qt.binding(() => paneModel.launchAtLogin);
                        }
                        Accessible.name: qsTr("Open at login")
                    }
                    Text {
                        objectName: "loginError"
                        Layout.alignment: Qt.AlignRight
                        Layout.maximumWidth: 260
                        visible: paneModel.loginError.length > 0
                        text: paneModel.loginError
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignRight
                        font: Type.style("callout")
                        color: Brand.systemRed
                    }
                }
            }
        }

        SettingsSection {
            objectName: "menuBarSection"
            header: qsTr("Menu Bar")
            // Without a tray the icon cannot show, whatever the switch says.
            footer: paneModel.noTrayLine

            SettingsSwitchRow {
                id: iconRow
                name: "showMenuBarIcon"
                key: "app.ferrovel.settings.showMenuBarIcon"
                fallback: true
                title: qsTr("Show menu bar icon")
                caption: qsTr("Hide or show Ferrovel in the menu bar.")
            }
            SettingsSwitchRow {
                name: "showPeerNameInMenuBar"
                key: "app.ferrovel.settings.showPeerNameInMenuBar"
                fallback: false
                controlEnabled: iconRow.setting.value === true
                title: qsTr("Show Mac name next to icon")
                caption: qsTr("Show which Mac you're sharing with while one controls the other.")
            }
        }

        SettingsSection {
            objectName: "appearanceSection"
            header: qsTr("Appearance")

            SettingsRow {
                objectName: "themeRow"
                title: qsTr("Theme")
                caption: qsTr("Match the desktop, or force light or dark.")

                SegmentedPicker {
                    objectName: "themePicker"
                    model: [{"title": qsTr("System"), "value": "system"},
                        {"title": qsTr("Light"), "value": "light"},
                        {"title": qsTr("Dark"), "value": "dark"}]
                    value: appearanceSetting.value
                    onPicked: choice => {
                        appearanceSetting.value = choice;
                        paneModel.appearanceChanged(choice);
                    }
                }
            }
        }

        SettingsSection {
            objectName: "languageSection"
            header: qsTr("Language")

            SettingsRow {
                objectName: "languageRow"
                title: qsTr("Display language")
                caption: qsTr("Applies after you relaunch Ferrovel.")

                MenuPicker {
                    id: languageMenu
                    objectName: "languageMenu"
                    model: paneModel.languageEntries
                    currentIndex: selectedIndex()
                    function selectedIndex() {
                        return count > 0 ? Math.max(0, indexOfValue(languageSetting.value)) : -1;
                    }
                    onActivated: {
                        languageSetting.value = currentValue;
                        paneModel.languageChanged(currentValue);
                        currentIndex = Qt.binding(() => selectedIndex());
                    }
                    Accessible.name: qsTr("Display language")
                }
            }
        }

        SettingsSection {
            objectName: "onboardingSection"
            header: qsTr("Onboarding")

            SettingsRow {
                objectName: "resetOnboardingRow"
                title: qsTr("Reset onboarding")
                caption: qsTr("Show the first-run setup window again on next launch.")

                BrandSecondaryButton {
                    objectName: "resetOnboardingButton"
                    text: qsTr("Reset…")
                    onClicked: paneModel.resetOnboarding()
                }
            }
        }

        SettingsSection {
            objectName: "diagnosticsSection"
            header: qsTr("Diagnostics")

            SettingsRow {
                objectName: "crashReportModeRow"
                title: qsTr("Crash & hang reports")
                caption: qsTr("Never still lets you report a problem yourself.")

                MenuPicker {
                    id: crashReportMenu
                    objectName: "crashReportModeMenu"
                    model: [{"title": qsTr("Ask each time"), "value": "ask"},
                        {"title": qsTr("Always send"), "value": "always"},
                        {"title": qsTr("Never"), "value": "never"}]
                    currentIndex: selectedIndex()
                    // Read again once the choices are in: before then no value is found, and the
                    // stored mode would show as the first choice.
                    function selectedIndex() {
                        return count > 0 ? Math.max(0, indexOfValue(crashReportModeSetting.value)) : -1;
                    }
                    onActivated: {
                        paneModel.crashReportModeChosen(currentValue);
                        currentIndex = Qt.binding(() => selectedIndex());
                    }
                    Accessible.name: qsTr("Crash & hang reports")
                }
            }
            Item {
                width: parent.width
                implicitHeight: privacyNote.implicitHeight + 16
                height: implicitHeight
                Text {
                    id: privacyNote
                    objectName: "diagnosticsPrivacyNote"
                    x: 12
                    y: 8
                    width: parent.width - 24
                    text: qsTr("Never includes keystrokes, mouse activity, clipboard, or file contents — only the crash, a redacted log excerpt, your Mac model, and macOS version.")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Type.style("caption")
                    color: Brand.secondary
                }
            }
            SettingsRow {
                objectName: "reportABugRow"
                title: qsTr("Something not working?")
                caption: qsTr("Send a report any time. You'll see what it contains first.")

                BrandSecondaryButton {
                    objectName: "reportABugButton"
                    text: qsTr("Report a Bug…")
                    onClicked: paneModel.reportABug()
                }
            }
            SettingsRow {
                objectName: "lastSentReportRow"
                title: qsTr("Last sent report")
                caption: paneModel.hasLastSentReport ? qsTr("What your last report contained.")
                                                     : qsTr("Nothing sent yet.")

                BrandSecondaryButton {
                    objectName: "showLastSentReportButton"
                    text: qsTr("Show last sent report")
                    enabled: paneModel.hasLastSentReport
                    onClicked: pane.showingLastSentReport = true
                }
            }
            SettingsRow {
                objectName: "installIDRow"
                title: qsTr("Anonymous install ID")
                caption: qsTr("Groups your reports without identifying you. Resetting unlinks past reports from future ones.")

                BrandSecondaryButton {
                    objectName: "resetInstallIDButton"
                    text: qsTr("Reset")
                    onClicked: paneModel.resetInstallID()
                }
            }
        }
    }

    // The last sent report as a modal sheet inside the window; any way it goes away ends the showing.
    Popup {
        id: lastSentSheet
        objectName: "lastSentReportSheet"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        modal: true
        focus: true
        closePolicy: Popup.CloseOnEscape
        padding: 0
        onClosed: pane.showingLastSentReport = false

        background: Rectangle {
            radius: 10
            color: Brand.card
            border.width: 1
            border.color: Brand.line
        }

        contentItem: LastSentReportView {
            text: paneModel.lastSentReportText
            truncated: paneModel.lastSentReportTruncated
            ready: paneModel.hasLastSentReport
            onDismissed: lastSentSheet.close()
        }
    }
}
