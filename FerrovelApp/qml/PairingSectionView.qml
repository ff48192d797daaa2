import QtQuick
import QtQuick.Controls.Basic
import Ferrovel.Design

// The Macs this one is paired with and those nearby that can be paired, with the pairing in progress
// and the notices about Macs that cannot be reached. It shows what `section` holds and hands every
// action to it; names from other Macs are shown as plain text. Give it a width; it is as tall as
// what it shows.
Item {
    id: view

    property PairingSectionModel section: null
    // The group captions as a settings pane titles its sections (sentence case, the headline style),
    // rather than the panel's small capitals.
    property bool sectionTitles: false

    readonly property var inputs: section ? section.inputs : ({})
    readonly property var items: section ? section.items : []
    readonly property real contentInset: inputs.contentInset !== undefined ? inputs.contentInset : 0

    function has(item) {
        return view.items.indexOf(item) >= 0;
    }

    // The search for Macs nearby lasts as long as the section shows: its spinner turns for the first
    // seconds of each showing, then stands still, so that an idle window draws nothing.
    readonly property bool browsingShown: view.inputs.isBrowsing === true && Surface.hostVisible
    property bool browsingSpinnerSettled: false
    readonly property bool browsingSpinnerTurns: browsingShown && !browsingSpinnerSettled
    onBrowsingShownChanged: {
        view.browsingSpinnerSettled = false;
        if (view.browsingShown)
            browsingSettle.restart();
    }
    Component.onCompleted: if (view.browsingShown) browsingSettle.restart()
    Timer {
        id: browsingSettle
        objectName: "browsingSpinnerSettle"
        interval: 4000
        onTriggered: view.browsingSpinnerSettled = true
    }
    function present(value) {
        return value !== null && value !== undefined;
    }

    implicitHeight: content.implicitHeight
    height: implicitHeight

    component Caption: Text {
        textFormat: Text.PlainText
        font: {
            if (view.sectionTitles)
                return Type.style("headline");
            const f = Type.font(10.5, Font.DemiBold);
            f.letterSpacing = 0.8;
            return f;
        }
        color: view.sectionTitles ? Brand.ink : Brand.ink3
    }
    function captionText(title) {
        return view.sectionTitles ? title : title.toLocaleUpperCase();
    }

    component EmptyState: Text {
        topPadding: 8
        bottomPadding: 8
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignHCenter
        font: Type.font(11.5)
        color: Brand.ink3
    }

    Column {
        id: content
        objectName: "pairingSectionContent"
        width: view.width
        spacing: 8

        // The error alone.
        Text {
            objectName: "pairingSetupError"
            visible: view.has("setupError")
            x: 8
            width: view.width - 16
            text: qsTr("Pairing unavailable: %1").arg(view.present(view.inputs.setupError) ? view.inputs.setupError : "")
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font: Type.style("footnote")
            color: Brand.ink3
        }

        PermissionNoticeBanner {
            objectName: "pairingPermissionBanner"
            x: 8
            width: view.width - 16
            visible: view.has("permissionBanner") && shown
            permissions: view.inputs.degradedPermissions !== undefined ? view.inputs.degradedPermissions : []
            open: function() { view.section.openPermissionSettings(); }
        }

        LocalOfflineNotice {
            objectName: "pairingLocalOfflineNotice"
            width: view.width
            visible: view.has("localOfflineNotice")
            title: visible && view.present(view.inputs.localOfflineNotice) ? view.inputs.localOfflineNotice.title : ""
            body: visible && view.present(view.inputs.localOfflineNotice) ? view.inputs.localOfflineNotice.body : ""
        }

        ConnectionTroubleNotice {
            objectName: "pairingConnectionTrouble"
            width: view.width
            visible: view.has("connectionTrouble")
            peerName: visible && view.present(view.inputs.connectionTroublePeer) ? view.inputs.connectionTroublePeer : ""
        }

        UnreachableNotice {
            objectName: "pairingUnreachable"
            width: view.width
            visible: view.has("connectionUnreachable")
            peerName: visible && view.present(view.inputs.connectionUnreachablePeer)
                      ? view.inputs.connectionUnreachablePeer : ""
            onDismiss: view.section.dismissConnectionUnreachable()
        }

        JumpFailureBanner {
            objectName: "pairingWiFiMismatch"
            x: 8
            width: view.width - 16
            visible: view.has("wifiMismatch")
            message: visible && view.present(view.inputs.wifiMismatchNotice) ? view.inputs.wifiMismatchNotice : ""
        }

        JumpFailureBanner {
            objectName: "pairingFailureBanner"
            x: 8
            width: view.width - 16
            visible: view.has("pairingFailure")
            message: visible && view.present(view.inputs.pairingFailure) ? view.inputs.pairingFailure : ""
        }

        WordComparisonPrompt {
            objectName: "pairingWordPrompt"
            width: view.width
            visible: view.has("wordPrompt")
            words: visible ? view.inputs.pendingWords : []
            peerName: visible ? view.inputs.pendingPeerName : null
            onCancel: view.section.cancelPairing()
            onConfirm: view.section.confirmPairing()
        }

        // Paired.
        Column {
            id: pairedBlock
            objectName: "pairedBlock"
            visible: view.has("paired")
            x: view.contentInset
            width: view.width - 2 * view.contentInset
            topPadding: 2
            spacing: 4

            Item {
                objectName: "pairedHeader"
                width: parent.width
                implicitHeight: Math.max(pairedCaption.implicitHeight, networkGroup.implicitHeight)
                height: implicitHeight

                Caption {
                    id: pairedCaption
                    objectName: "pairedCaption"
                    anchors.verticalCenter: parent.verticalCenter
                    text: view.captionText(qsTr("Paired"))
                }
                // The network gives up width before the caption does, eliding in the middle.
                Row {
                    id: networkGroup
                    objectName: "pairedNetwork"
                    visible: view.present(view.inputs.localNetworkSubtitle)
                    readonly property real room: Math.max(0, parent.width - pairedCaption.implicitWidth - 8)
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 5
                    Symbol {
                        id: wifiGlyph
                        objectName: "pairedNetworkWiFi"
                        visible: view.inputs.localNetworkShowsWiFiIcon === true
                        anchors.verticalCenter: parent.verticalCenter
                        name: "wifi"
                        pointSize: 11
                        color: Brand.ink2
                    }
                    Text {
                        objectName: "pairedNetworkText"
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.min(implicitWidth,
                                        Math.max(0, networkGroup.room - (wifiGlyph.visible ? wifiGlyph.width + 5 : 0)))
                        text: networkGroup.visible ? view.inputs.localNetworkSubtitle : ""
                        textFormat: Text.PlainText
                        elide: Text.ElideMiddle
                        maximumLineCount: 1
                        font: Type.font(11)
                        color: Brand.ink2
                    }
                }
            }

            EmptyState {
                objectName: "pairedEmpty"
                visible: view.section !== null && view.section.pairedRows.length === 0
                width: parent.width
                text: qsTr("No paired Macs yet.")
            }

            Repeater {
                model: view.section ? view.section.pairedRowList : null
                delegate: Column {
                    id: pairedEntry
                    required property var row
                    readonly property var modelData: row
                    objectName: "pairedRow-" + modelData.id
                    width: pairedBlock.width

                    PeerRow {
                        objectName: "pairedPeerRow"
                        width: parent.width
                        initials: pairedEntry.modelData.initials
                        name: pairedEntry.modelData.name
                        statusKind: pairedEntry.modelData.kind
                        tone: pairedEntry.modelData.tone
                        statusText: pairedEntry.modelData.statusText
                        networkLabel: pairedEntry.modelData.networkLabel
                        networkShowsWiFiIcon: pairedEntry.modelData.networkShowsWiFiIcon
                        networkLabelIsPlaceholder: pairedEntry.modelData.networkLabelIsPlaceholder
                        networkSubtitleMismatch: pairedEntry.modelData.networkSubtitleMismatch
                        accessory: pairedEntry.modelData.latency
                        accessoryColor: Brand[pairedEntry.modelData.accessoryColor]
                        addedVia: pairedEntry.modelData.introducedByName
                        bodyTapEnabled: pairedEntry.modelData.bodyTapJumps
                        onBodyTapped: view.section.jumpTo(pairedEntry.modelData.id)

                        Row {
                            objectName: "pairedRowActions"
                            spacing: 2
                            Repeater {
                                model: pairedEntry.modelData.buttons
                                delegate: RowIconButton {
                                    required property var modelData
                                    objectName: "rowButton-" + modelData.kind
                                    systemName: modelData.systemName
                                    help: modelData.help
                                    tint: Brand[modelData.tint]
                                    enabled: modelData.enabled
                                    onClicked: {
                                        const id = pairedEntry.modelData.id;
                                        switch (modelData.kind) {
                                        case "jump": view.section.jumpTo(id); break;
                                        case "wake": view.section.wakeNow(id); break;
                                        case "refresh": view.section.refreshPeer(id); break;
                                        case "connect": view.section.connectPeer(id); break;
                                        case "unpair": view.section.unpair(id); break;
                                        }
                                    }
                                }
                            }
                        }
                    }
                    Row {
                        objectName: "pairedFingerprint"
                        visible: view.inputs.showsFingerprint === true && pairedEntry.modelData.fingerprintWords.length > 0
                        topPadding: 2
                        spacing: 6
                        Repeater {
                            model: parent.visible ? pairedEntry.modelData.fingerprintWords : []
                            delegate: MonoKeyChip {
                                required property var modelData
                                objectName: "fingerprintChip"
                                text: modelData
                            }
                        }
                    }
                }
            }
        }

        Item {
            objectName: "pairingGap"
            visible: view.has("gap")
            width: view.width
            height: 5
        }

        // The list of Macs nearby, as a card or plainly.
        Component {
            id: availableList
            Column {
                spacing: 4
                Repeater {
                    model: view.section ? view.section.availableRowList : null
                    delegate: PeerRow {
                        required property var row
                        readonly property var modelData: row
                        objectName: "availableRow-" + modelData.id
                        width: parent.width
                        initials: modelData.initials
                        name: modelData.name
                        statusKind: PairedStatusKind.OnlineIdle
                        tone: StatusTone.Unpaired
                        statusText: modelData.statusText
                        BrandPrimaryButton {
                            objectName: "pairButton"
                            small: true
                            text: qsTr("Pair")
                            onClicked: view.section.selectPeer(modelData.id)
                        }
                    }
                }
                Item {
                    visible: view.section !== null && view.section.available.showsDirectNotice
                    width: parent.width
                    height: visible ? direct.height : 0
                    DirectWiFiNotice {
                        id: direct
                        objectName: "availableDirectNotice"
                        width: parent.width
                    }
                }
                EmptyState {
                    objectName: "availableEmpty"
                    visible: view.section !== null && view.section.available.rows.length === 0
                    width: parent.width
                    text: view.section ? view.section.available.emptyText : ""
                }
            }
        }

        // Why no Mac can be found right now, above the list in either form.
        JumpFailureBanner {
            objectName: "discoveryUnavailableNotice"
            x: 8
            width: view.width - 16
            visible: view.has("discoveryUnavailable")
            message: visible && view.section ? view.section.available.unavailableNotice : ""
        }

        PanelDisclosureCard {
            objectName: "availableCard"
            visible: view.has("available") && view.inputs.collapsibleAvailable === true
            width: view.width
            systemImage: "macbook.and.iphone"
            title: qsTr("Available")
            subtitle: Text {
                objectName: "availableSubtitle"
                text: view.section ? view.section.availableSubtitle : ""
                textFormat: Text.PlainText
                font: Type.font(10.5)
                color: Brand.ink3
            }
            showsBrowsingSpinner: view.section !== null && view.section.availableSpinner && view.browsingSpinnerTurns
            expanded: view.section !== null && view.section.availableExpanded
            onExpandedChanged: if (view.section) view.section.availableExpanded = expanded
            outerHorizontalPadding: view.contentInset
            topPadding: 6
            bottomPadding: 0

            Loader {
                width: parent ? parent.width : 0
                active: parent !== null && view.inputs.collapsibleAvailable === true
                sourceComponent: availableList
                onLoaded: item.width = Qt.binding(() => width)
            }
        }

        Column {
            objectName: "availableBlock"
            visible: view.has("available") && view.inputs.collapsibleAvailable !== true
            x: view.contentInset
            width: view.width - 2 * view.contentInset
            topPadding: 2
            spacing: 4

            Row {
                spacing: 6
                Caption {
                    objectName: "availableCaption"
                    anchors.verticalCenter: parent.verticalCenter
                    text: view.captionText(qsTr("Available"))
                }
                BusyIndicator {
                    objectName: "availableBlockSpinner"
                    visible: view.browsingSpinnerTurns
                    running: visible
                    anchors.verticalCenter: parent.verticalCenter
                    implicitWidth: 12
                    implicitHeight: 12
                    padding: 0
                    palette.dark: Brand.ink3
                }
            }
            Loader {
                width: parent.width
                active: view.inputs.collapsibleAvailable !== true
                sourceComponent: availableList
                onLoaded: item.width = Qt.binding(() => width)
            }
        }

    }

    ConfirmationHost {
        objectName: "pairingConfirmationHost"
        width: 0
        height: 0
        slot: view.section ? view.section.confirmation : null
    }
}
