import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Ferrovel.Design

// Asks whether to send an anonymous report: gathering while the report is still being built, then
// the description, the e-mail address, the preview of exactly what will be sent and the three
// answers. Every rule lives in the model (CrashReportPromptViewModel); this only binds.
FocusScope {
    id: view

    property QtObject model: null
    readonly property bool loading: !view.model || view.model.isLoading
    readonly property bool userReport: !view.model || view.model.isUserReport

    implicitWidth: 520
    implicitHeight: column.implicitHeight + 40
    focus: true

    // The prompt's window is a plain one: it takes its ground from the palette, in either appearance.
    Binding {
        target: view.Window.window
        property: "color"
        value: Brand.card
        when: view.Window.window !== null
    }

    Keys.onEscapePressed: if (!view.loading) view.model.notNow()
    Keys.onReturnPressed: event => {
        if (descriptionField.activeFocus) {
            event.accepted = false;
            return;
        }
        if (!view.loading) view.model.send();
    }

    ColumnLayout {
        id: column
        x: 20
        y: 20
        width: view.width - 40
        spacing: 12

        Text {
            objectName: "promptTitle"
            text: view.userReport ? qsTr("Report a Bug") : qsTr("Ferrovel quit unexpectedly")
            textFormat: Text.PlainText
            font: Type.style("headline")
            color: Brand.ink
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            objectName: "promptExplanation"
            Layout.fillWidth: true
            text: view.userReport
                  ? qsTr("Tell us what went wrong and send a report so it gets fixed. Nothing is sent unless you press Send, and you can see exactly what it contains first.")
                  : qsTr("You can send an anonymous report so this gets fixed. Nothing is sent unless you press Send, and you can see exactly what it contains first.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Type.style("callout")
            color: Brand.secondary
        }

        RowLayout {
            objectName: "gatheringRow"
            visible: view.loading
            Layout.fillWidth: true
            Layout.topMargin: 40
            Layout.bottomMargin: 40
            spacing: 12
            BusyIndicator {
                running: parent.visible
                Layout.preferredWidth: 16
                Layout.preferredHeight: 16
            }
            Text {
                Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                text: qsTr("Gathering diagnostic information…")
                textFormat: Text.PlainText
                font: Type.style("callout")
                color: Brand.secondary
            }
        }

        ScrollView {
            visible: !view.loading
            Layout.fillWidth: true
            // Three lines at least, six at most; it grows with what is typed.
            Layout.preferredHeight: Math.min(Math.max(descriptionField.implicitHeight, 3 * 17 + 12), 6 * 17 + 12)
            TextArea {
                id: descriptionField
                objectName: "descriptionField"
                placeholderText: qsTr("What were you doing? (optional)")
                placeholderTextColor: Brand.secondary
                text: view.model ? view.model.userDescription : ""
                onTextChanged: if (view.model && text !== view.model.userDescription) view.model.userDescription = text
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                font: Type.style("body")
                color: Brand.ink
                selectByMouse: true
                // Tab moves on to the e-mail address, as in every other field; a description has no
                // use for tab characters.
                KeyNavigation.priority: KeyNavigation.BeforeItem
                KeyNavigation.tab: emailField
                Accessible.name: qsTr("What were you doing? (optional)")
                background: Rectangle {
                    radius: 6
                    color: Brand.field
                    border.width: 1
                    border.color: descriptionField.activeFocus ? Appearance.accent : Brand.line
                }
            }
        }
        TextField {
            id: emailField
            objectName: "emailField"
            visible: !view.loading
            Layout.fillWidth: true
            placeholderText: qsTr("Email (optional)")
            placeholderTextColor: Brand.secondary
            text: view.model ? view.model.userEmail : ""
            onTextChanged: if (view.model && text !== view.model.userEmail) view.model.userEmail = text
            font: Type.style("body")
            color: Brand.ink
            selectByMouse: true
            Accessible.name: qsTr("Email (optional)")
            background: Rectangle {
                radius: 6
                color: Brand.field
                border.width: 1
                border.color: emailField.activeFocus ? Appearance.accent : Brand.line
            }
        }
        Text {
            objectName: "emailCaption"
            visible: !view.loading
            Layout.fillWidth: true
            text: qsTr("Only used to tell you when it's fixed. Leave it blank to stay anonymous.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Type.style("caption")
            color: Brand.secondary
        }

        ClickableDisclosure {
            id: disclosure
            objectName: "previewDisclosure"
            visible: !view.loading
            Layout.fillWidth: true
            label: qsTr("Show what will be sent")
            expanded: view.model ? view.model.showingPreview : false
            onExpandedChanged: if (view.model && view.model.showingPreview !== expanded) view.model.showingPreview = expanded

            ScrollView {
                id: previewScroller
                objectName: "previewScroller"
                width: disclosure.width
                height: 200
                contentWidth: availableWidth
                clip: true
                ScrollBar.vertical.policy: ScrollBar.AlwaysOn

                Column {
                    // Clear of the scroll bar, which the style draws over the content.
                    width: previewScroller.availableWidth - previewScroller.ScrollBar.vertical.width
                    spacing: 6

                    Text {
                        objectName: "previewTruncationNote"
                        visible: view.model && view.model.hasPreview && view.model.previewTruncated
                        width: parent.width
                        text: qsTr("Showing the most recent %1 characters of the log. The full log is what gets sent.").arg(20000)
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font: Type.style("caption")
                        color: Brand.secondary
                    }
                    TextEdit {
                        objectName: "previewText"
                        visible: view.model && view.model.hasPreview
                        width: parent.width
                        text: view.model ? view.model.previewText : ""
                        textFormat: TextEdit.PlainText
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.WrapAnywhere
                        horizontalAlignment: TextEdit.AlignLeft
                        font: Type.font(10, Font.Normal, "monospaced")
                        color: Brand.ink
                        selectionColor: Appearance.accent
                        selectedTextColor: Brand.card
                    }
                    Row {
                        objectName: "previewPreparing"
                        visible: !(view.model && view.model.hasPreview)
                        spacing: 6
                        BusyIndicator {
                            running: parent.visible
                            width: 14
                            height: 14
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: qsTr("Preparing preview…")
                            textFormat: Text.PlainText
                            font: Type.style("caption")
                            color: Brand.secondary
                        }
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            BrandSecondaryButton {
                objectName: "neverButton"
                text: qsTr("Never ask again")
                enabled: !view.loading
                onClicked: view.model.never()
            }
            Item {
                Layout.fillWidth: true
            }
            BrandSecondaryButton {
                objectName: "notNowButton"
                text: qsTr("Not now")
                enabled: !view.loading
                onClicked: view.model.notNow()
            }
            BrandPrimaryButton {
                objectName: "sendButton"
                text: qsTr("Send")
                enabled: !view.loading
                onClicked: view.model.send()
            }
        }
        Text {
            objectName: "sendCaption"
            visible: text.length > 0
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignRight
            text: view.model ? view.model.sendCaption : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Type.style("caption")
            color: Brand.secondary
        }
    }
}
