import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Ferrovel.Design
import Ferrovel.App

// The Quick Share card of the menu-bar panel. Collapsed: the drive symbol, "Quick Share" and the
// status line. Expanded: this Mac's shares (with a notice while they do not reach the other Macs) and
// the drive block: its state, the open button, one row per paired Mac that shares folders, and the
// failure box with Retry when mounting failed. It owns no Quick Share data: it draws its inputs and
// reports every action through a signal; it keeps only which Macs are expanded, whether it is
// expanded, and hover.
Item {
    id: view

    property string statusLine
    // Rows as {id, displayName, readOnly, active}.
    property var localShares: []
    property bool localSharesSuppressed: false
    // Rows as {id, displayName (its folder in the drive), name (the Mac's broadcast name), shareCount,
    // shares: [{id, displayName}]}, in the order given.
    property var remoteDevices: []
    // "mounted", "failed", "unavailable" or "mounting".
    property string mountState: "unavailable"
    // What the failed attempt said; told to assistive readers, not drawn.
    property string failureMessage: ""
    // Why the drive cannot mount on this system, in one line; empty while it can.
    property string mountReason: ""
    // Closes the surrounding panel; handed to the local shares; null: none.
    property var dismiss: null
    property string folderPickerError: ""
    property bool folderPickerErrorOpensSettings: false
    property var dismissFolderPickerError: null

    property alias expanded: card.expanded
    readonly property alias expansion: expansionState
    // The pointer is over the failure box's Retry button.
    property bool hoveringRetry: false

    readonly property bool mounting: mountState === "mounting"
    readonly property bool failed: mountState === "failed"
    readonly property bool hasRemoteDevices: remoteDevices.length > 0
    readonly property bool showsOpenButton: !mounting && !failed && hasRemoteDevices

    signal shareFolder()
    signal openOriginal(string id)
    signal toggleShareActive(string id)
    signal setShareReadOnly(string id, bool readOnly)
    signal removeShare(string id)
    signal openDrive()
    signal revealRemoteShare(string deviceName, string shareName)
    signal retryMount()

    objectName: "quickShareCard"
    implicitWidth: card.implicitWidth
    implicitHeight: card.implicitHeight

    Accessible.role: Accessible.Grouping
    Accessible.name: qsTr("Quick Share")

    QuickShareCardExpansion {
        id: expansionState
        deviceIDs: view.remoteDevices.map(device => String(device.id))
    }

    // Every time the card comes on screen, each Mac listed starts expanded.
    readonly property bool onScreen: Surface.hostVisible && visible
    onOnScreenChanged: if (onScreen) expansionState.appeared()
    Component.onCompleted: if (onScreen) expansionState.appeared()

    PanelDisclosureCard {
        id: card
        objectName: "quickShareDisclosure"
        width: view.width
        systemImage: "externaldrive.connected.to.line.below"
        title: qsTr("Quick Share")
        badge: null
        showsBrowsingSpinner: false
        outerHorizontalPadding: 8
        topPadding: 6
        bottomPadding: 0

        subtitle: Text {
            objectName: "quickShareStatusLine"
            width: parent ? parent.width : implicitWidth
            text: view.statusLine
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font: card.subtitleFont
            color: card.subtitleColor
        }

        // The expanded content exists only while the card is expanded.
        Loader {
            width: parent ? parent.width : 0
            active: card.expanded
            sourceComponent: expandedContent
        }
    }

    // Amber fill and hairline of the notice and the failure box.
    component AmberBox: Rectangle {
        radius: 8
        color: Brand.alpha(Brand.amber, 0.12)
        border.width: 1
        border.color: Brand.alpha(Brand.amber, 0.34)
    }

    // One share of a paired Mac: clicking it reveals the folder in the file manager.
    component RemoteShareRow: AbstractButton {
        id: shareRow
        property string name
        signal reveal()

        hoverEnabled: true
        focusPolicy: Qt.TabFocus
        padding: 0
        implicitHeight: shareFace.implicitHeight + 8
        ToolTip.visible: hovered
        ToolTip.delay: 600
        ToolTip.text: qsTr("Reveal in Finder")
        Accessible.role: Accessible.Button
        Accessible.name: qsTr("Reveal %1 in Finder").arg(name)
        onClicked: reveal()

        background: Rectangle {
            objectName: "remoteShareFill"
            radius: 8
            color: shareRow.hovered ? Brand.rowFill : "transparent"
            // Inside the row: the Mac's list clips at its edges.
            FocusRing {
                shown: shareRow.visualFocus
                anchors.margins: 1
                cornerRadius: 4
            }
        }
        contentItem: Item {
            RowLayout {
                id: shareFace
                x: 6
                y: 4
                width: parent.width - 10
                spacing: 8
                Symbol {
                    Layout.preferredWidth: 16
                    name: "folder"
                    pointSize: 11
                    color: Brand.ink3
                }
                Text {
                    objectName: "remoteShareName"
                    Layout.fillWidth: true
                    text: shareRow.name
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font: Type.font(11)
                    color: Brand.ink2
                }
            }
        }
    }

    // One paired Mac: its name and share count, and below, while expanded, its shares.
    component RemoteDeviceRow: Column {
        id: deviceRow
        property var device: ({})
        property bool isExpanded: false
        signal setExpanded(bool expanded)
        signal revealShare(string name)

        readonly property string deviceID: device.id !== undefined ? String(device.id) : ""
        // The Mac as it is named elsewhere; its folder's name where no other is given.
        readonly property string shownName: device.name !== undefined && String(device.name) !== ""
                                            ? String(device.name)
                                            : (device.displayName !== undefined ? String(device.displayName) : "")
        readonly property int shareCount: device.shareCount !== undefined ? Number(device.shareCount) : 0
        readonly property bool hasShares: shareCount !== 0
        readonly property bool hoveringHead: head.hovered && hasShares
        // "No shares", "1 share", "12 shares".
        readonly property string shareCountText: shareCount === 0 ? qsTr("No shares")
                                               : shareCount === 1 ? qsTr("1 share")
                                               : qsTr("%1 shares").arg(shareCount)
        // How far the shares are shown, 0 to 1; at once unless the surface lets disclosures animate.
        property real reveal: isExpanded ? 1 : 0
        Behavior on reveal {
            enabled: deviceRow.Surface.disclosureAnimates
            NumberAnimation { duration: 140; easing.type: Easing.InOutQuad }
        }

        objectName: "remoteDevice_" + deviceID
        spacing: 0
        clip: true

        AbstractButton {
            id: head
            objectName: "remoteDeviceHead"
            width: parent.width
            // A Mac without shares is no button: it neither highlights nor expands.
            enabled: deviceRow.hasShares
            hoverEnabled: deviceRow.hasShares
            focusPolicy: Qt.TabFocus
            padding: 0
            implicitHeight: headFace.implicitHeight + 14
            Accessible.role: deviceRow.hasShares ? Accessible.Button : Accessible.StaticText
            Accessible.name: deviceRow.shownName + ", " + countText.text
            onClicked: deviceRow.setExpanded(Disclosure.toggled(deviceRow.isExpanded, deviceRow.Surface.preExpand))

            background: Rectangle {
                objectName: "remoteDeviceFill"
                radius: 8
                color: deviceRow.hoveringHead ? Brand.rowFill : "transparent"
                // Inside the head: the Mac's row clips at its edges.
                FocusRing {
                    shown: head.visualFocus
                    anchors.margins: 1
                    cornerRadius: 4
                }
            }
            contentItem: Item {
                RowLayout {
                    id: headFace
                    x: 6
                    y: 7
                    width: parent.width - 10
                    spacing: 8
                    Symbol {
                        Layout.preferredWidth: 16
                        name: "desktopcomputer"
                        pointSize: 12
                        color: Brand.ink2
                    }
                    Text {
                        objectName: "remoteDeviceName"
                        Layout.fillWidth: true
                        text: deviceRow.shownName
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font: Type.font(12, Font.DemiBold)
                        color: Brand.ink
                    }
                    Text {
                        id: countText
                        objectName: "remoteDeviceShareCount"
                        text: deviceRow.shareCountText
                        textFormat: Text.PlainText
                        font: Type.font(10)
                        color: Brand.ink3
                    }
                    Rectangle {
                        objectName: "remoteDeviceDot"
                        visible: deviceRow.hasShares
                        implicitWidth: 7
                        implicitHeight: 7
                        radius: 3.5
                        color: Brand.green
                    }
                    Symbol {
                        objectName: "remoteDeviceChevron"
                        visible: deviceRow.hasShares
                        name: "chevron.right"
                        pointSize: 9
                        color: Brand.ink3
                        rotation: deviceRow.isExpanded ? 90 : 0
                    }
                }
            }
        }

        // The shares; where disclosures animate they fade in while sliding down from the head.
        Item {
            width: parent.width
            visible: deviceRow.hasShares && deviceRow.reveal > 0
            height: sharesColumn.implicitHeight * deviceRow.reveal
            clip: true
            Column {
                id: sharesColumn
                objectName: "remoteDeviceShares"
                width: parent.width
                y: -(1 - deviceRow.reveal) * implicitHeight
                opacity: deviceRow.reveal
                topPadding: 4
                spacing: 4
                Repeater {
                    model: deviceRow.hasShares && deviceRow.device.shares ? deviceRow.device.shares : []
                    delegate: RemoteShareRow {
                        required property var modelData
                        objectName: "remoteShare_" + String(modelData.id)
                        width: parent.width
                        name: modelData.displayName !== undefined ? String(modelData.displayName) : ""
                        onReveal: deviceRow.revealShare(name)
                    }
                }
            }
        }
    }

    Component {
        id: expandedContent

        Column {
            objectName: "quickShareCardContent"
            leftPadding: 6
            rightPadding: 6
            topPadding: 2
            bottomPadding: 2
            spacing: 0
            readonly property real innerWidth: width - leftPadding - rightPadding

            // This Mac's shares.
            Column {
                objectName: "quickShareLocalBlock"
                width: parent.innerWidth
                spacing: 6

                QuickShareLocalSharesSection {
                    objectName: "quickShareCardLocalShares"
                    width: parent.width
                    presentation: "menuBar"
                    shares: view.localShares
                    dismiss: view.dismiss
                    folderPickerError: view.folderPickerError
                    folderPickerErrorOpensSettings: view.folderPickerErrorOpensSettings
                    dismissFolderPickerError: view.dismissFolderPickerError
                    onShareFolder: view.shareFolder()
                    onOpenOriginal: id => view.openOriginal(id)
                    onToggleShareActive: id => view.toggleShareActive(id)
                    onSetShareReadOnly: (id, readOnly) => view.setShareReadOnly(id, readOnly)
                    onRemoveShare: id => view.removeShare(id)
                }

                AmberBox {
                    objectName: "quickShareSuppressedNotice"
                    visible: view.localSharesSuppressed
                    width: parent.width
                    height: visible ? noticeRow.implicitHeight + 18 : 0
                    RowLayout {
                        id: noticeRow
                        x: 10
                        y: 9
                        width: parent.width - 20
                        spacing: 7
                        Symbol {
                            Layout.alignment: Qt.AlignTop
                            Layout.topMargin: 1
                            name: "exclamationmark.triangle"
                            pointSize: 11
                            color: Brand.amber
                        }
                        Text {
                            objectName: "quickShareSuppressedText"
                            Layout.fillWidth: true
                            text: qsTr("Not reaching other Macs — turn on “Share folders from this Mac” in Settings ▸ Sharing.")
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font: Type.font(10.5)
                            color: Brand.ink2
                        }
                    }
                }
            }

            Item { width: 1; height: 6 }

            // The drive.
            Column {
                objectName: "quickShareDriveBlock"
                width: parent.innerWidth
                spacing: 6

                Item {
                    objectName: "quickShareDriveHeader"
                    width: parent.width
                    implicitHeight: driveHeader.implicitHeight
                    height: implicitHeight
                    RowLayout {
                        id: driveHeader
                        x: 2
                        width: parent.width - 4
                        spacing: 8
                        Text {
                            text: qsTr("Ferrovel Drive").toUpperCase()
                            textFormat: Text.PlainText
                            font.pointSize: Type.font(10, Font.DemiBold).pointSize
                            font.weight: Font.DemiBold
                            font.letterSpacing: 0.6
                            color: Brand.ink3
                        }
                        Item {
                            Layout.fillWidth: true
                            Layout.minimumWidth: 4
                        }
                        Row {
                            objectName: "quickShareMounting"
                            visible: view.mounting
                            spacing: 6
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                text: qsTr("Mounting…")
                                textFormat: Text.PlainText
                                font: Type.font(10, Font.Medium)
                                color: Brand.ink3
                            }
                            BusyIndicator {
                                objectName: "quickShareMountingIndicator"
                                anchors.verticalCenter: parent.verticalCenter
                                running: view.mounting
                                implicitWidth: 10
                                implicitHeight: 10
                                padding: 0
                                palette.dark: Brand.ink3
                            }
                        }
                        QuickShareSectionHeaderActionButton {
                            objectName: "quickShareOpenDrive"
                            visible: view.showsOpenButton
                            systemImage: "folder"
                            label: qsTr("Open Ferrovel Drive")
                            accessibilityLabel: qsTr("Open Ferrovel Drive in Finder")
                            iconOnly: true
                            onClicked: view.openDrive()
                        }
                    }
                }

                RowLayout {
                    objectName: "quickShareNoRemoteMacs"
                    visible: !view.hasRemoteDevices
                    x: 2
                    width: parent.width - 4
                    spacing: 8
                    Symbol {
                        Layout.preferredWidth: 14
                        name: "desktopcomputer"
                        pointSize: 12
                        color: Brand.alpha(Brand.ink3, 0.75)
                    }
                    Text {
                        Layout.fillWidth: true
                        text: qsTr("No remote Macs sharing folders")
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font: Type.font(11)
                        color: Brand.ink3
                    }
                }

                Column {
                    objectName: "quickShareRemoteDevices"
                    visible: view.hasRemoteDevices
                    width: parent.width
                    spacing: 4
                    Repeater {
                        model: view.remoteDevices
                        delegate: RemoteDeviceRow {
                            required property var modelData
                            width: parent.width
                            device: modelData
                            isExpanded: expansionState.expandedDevices.indexOf(deviceID) >= 0
                            onSetExpanded: expanded => expansionState.setExpanded(deviceID, expanded)
                            onRevealShare: name => view.revealRemoteShare(String(modelData.displayName), name)
                        }
                    }
                }

                // Only while the mount failed, whatever it said.
                AmberBox {
                    objectName: "quickShareMountFailure"
                    visible: view.failed
                    width: parent.width
                    height: visible ? failureColumn.implicitHeight + 18 : 0
                    Accessible.role: Accessible.Grouping
                    Accessible.name: qsTr("Ferrovel Drive unavailable")
                    Accessible.description: view.failureMessage

                    ColumnLayout {
                        id: failureColumn
                        x: 10
                        y: 9
                        width: parent.width - 20
                        spacing: 4
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 7
                            Symbol {
                                name: "exclamationmark.triangle"
                                pointSize: 11
                                color: Brand.amber
                            }
                            Text {
                                objectName: "quickShareMountFailureTitle"
                                Layout.fillWidth: true
                                text: qsTr("Ferrovel Drive unavailable")
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                font: Type.font(11.5, Font.DemiBold)
                                color: Brand.amberInk
                            }
                            AbstractButton {
                                id: retry
                                objectName: "quickShareRetryMount"
                                implicitWidth: 22
                                implicitHeight: 22
                                padding: 0
                                hoverEnabled: true
                                focusPolicy: Qt.TabFocus
                                ToolTip.visible: hovered
                                ToolTip.delay: 600
                                ToolTip.text: qsTr("Retry")
                                Accessible.role: Accessible.Button
                                Accessible.name: qsTr("Retry")
                                onClicked: view.retryMount()
                                onHoveredChanged: view.hoveringRetry = hovered
                                Component.onDestruction: view.hoveringRetry = false
                                background: Rectangle {
                                    objectName: "quickShareRetryFill"
                                    radius: 5
                                    color: view.hoveringRetry ? Brand.alpha(Brand.amber, 0.12) : "transparent"
                                    FocusRing {
                                        shown: retry.visualFocus
                                        cornerRadius: 5
                                    }
                                }
                                contentItem: Item {
                                    Symbol {
                                        anchors.centerIn: parent
                                        name: "arrow.clockwise"
                                        pointSize: 11
                                        color: Brand.amber
                                    }
                                }
                            }
                        }
                        Text {
                            objectName: "quickShareMountReason"
                            visible: view.mountReason !== ""
                            Layout.fillWidth: true
                            Layout.leftMargin: 20
                            text: view.mountReason
                            textFormat: Text.PlainText
                            // Whole, on as many lines as it takes: the reason is what the user acts on.
                            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                            font: Type.font(10.5)
                            color: Brand.amberInk
                        }
                        Text {
                            objectName: "quickShareMountFailureHint"
                            Layout.fillWidth: true
                            Layout.leftMargin: 20
                            text: qsTr("Shared folders won't appear in Finder until the drive remounts.")
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font: Type.font(10.5)
                            color: Brand.ink2
                        }
                    }
                }
            }
        }
    }
}
