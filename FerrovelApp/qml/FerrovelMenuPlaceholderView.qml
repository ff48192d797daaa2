import QtQuick
import QtQuick.Controls.Basic
import Ferrovel.Design

// Everything the menu-bar panel shows: the header with the sharing status and the two quick toggles,
// the banners and sections (each in its named place, empty until its view joins), and the two groups
// of navigation rows. The column is 320 points wide; it is shown whole while it fits under the cap,
// else in a scroll view as tall as the cap. Around it: the glass card, its hairline and its shadow,
// inside the host's card inset. Every control ends in one action of `panel`.
Item {
    id: view

    property MenuBarPanelModel panel: null
    // The central app model, which the pairing section follows; null shows it empty.
    property QtObject pairing: null

    readonly property real panelWidth: 320
    readonly property real inset: Surface.cardInset
    readonly property real cornerRadius: 14
    // The column's last measured height.
    property real contentHeight: 420
    readonly property real cap: panel ? panel.scrollCap : 800
    readonly property bool scrolling: panel ? panel.scrolls(contentHeight, cap) : contentHeight > cap
    readonly property real cardHeight: scrolling ? cap : contentHeight

    implicitWidth: panelWidth + 2 * inset
    implicitHeight: cardHeight + 2 * inset

    Surface.confirmationPresentation: panel && panel.hasPanelActions ? Surface.Floating : Surface.Sheet
    Surface.dismissHost: function() { if (view.panel) view.panel.dismiss(); }

    // Escape closes the panel, unless something in it (a menu, a field) answers it first; Tab walks
    // its controls, Return and Space press the one it is on, and a scrolling panel follows the walk.
    focus: true
    Keys.onEscapePressed: if (view.panel) view.panel.dismiss()
    Keys.onReturnPressed: event => event.accepted = Keyboard.pressFocusedButton(view)
    Keys.onEnterPressed: event => event.accepted = Keyboard.pressFocusedButton(view)
    readonly property Item keyboardItem: Window.activeFocusItem
    onKeyboardItemChanged: if (view.scrolling) Keyboard.scrollToShow(scroller, keyboardItem)

    // Each showing reads the permissions afresh, and starts with the keyboard on no control.
    readonly property bool shown: Surface.hostVisible
    onShownChanged: {
        if (shown)
            view.forceActiveFocus();
        if (shown && panel)
            panel.refreshPermissionFlags();
    }
    Component.onCompleted: if (shown && panel) panel.refreshPermissionFlags()

    Shortcut {
        sequence: view.panel ? view.panel.settingsShortcut : ""
        enabled: view.panel !== null
        onActivated: view.panel.openSettings()
    }
    Shortcut {
        sequence: view.panel ? view.panel.quitShortcut : ""
        enabled: view.panel !== null
        onActivated: view.panel.quit()
    }

    function showsNotice(name) {
        return view.panel !== null && view.panel.noticeRows.indexOf(name) >= 0;
    }

    // A banner's place: 12 points at the sides and 8 below; no room while its banner is hidden.
    component NoticeSlot: Column {
        // Whether one of its banners shows.
        property bool shown: false
        readonly property real innerWidth: width - leftPadding - rightPadding
        width: parent ? parent.width : 0
        visible: shown
        leftPadding: 12
        rightPadding: 12
        bottomPadding: 8
    }

    component PanelDivider: Item {
        width: parent ? parent.width : 0
        implicitHeight: 1 + 2 * 2
        Rectangle {
            x: 8
            y: 2
            width: Math.max(0, parent.width - 16)
            height: 1
            color: Brand.ink
            opacity: 0.35 * 0.3
        }
    }

    PanelShadow {
        objectName: "panelShadow"
        anchors.fill: parent
        cardRect: Qt.rect(card.x, card.y, card.width, card.height)
        cornerRadius: view.cornerRadius
    }

    Item {
        id: card
        objectName: "panelCard"
        x: view.inset
        y: view.inset
        width: view.panelWidth
        height: view.cardHeight
        clip: true

        NativePanelGlass {
            anchors.fill: parent
            cornerRadius: view.cornerRadius
            cardTintOpacity: 0.62
        }

        Flickable {
            id: scroller
            objectName: "panelScrollView"
            anchors.fill: parent
            visible: view.scrolling
            enabled: view.scrolling
            contentWidth: width
            contentHeight: column.height
            boundsBehavior: Flickable.StopAtBounds
            flickableDirection: Flickable.VerticalFlick
            clip: true
            ScrollBar.vertical: ScrollBar {
                objectName: "panelScrollBar"
                policy: view.scrolling ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }
        }

        Item {
            id: plain
            objectName: "panelPlainHost"
            anchors.fill: parent
            visible: !view.scrolling
        }

        Column {
            id: column
            objectName: "panelColumn"
            parent: view.scrolling ? scroller.contentItem : plain
            width: view.panelWidth
            spacing: 0
            onHeightChanged: view.contentHeight = height
            Component.onCompleted: view.contentHeight = height

            // 1: the header.
            Item {
                objectName: "panelHeader"
                width: parent.width
                height: 13 + headerRow.height + 11

                Item {
                    id: headerRow
                    x: 14
                    y: 13
                    width: parent.width - 28
                    height: Math.max(appIcon.height, productName.implicitHeight, trailingGroup.height)

                    FerrovelMark {
                        id: appIcon
                        objectName: "panelAppIcon"
                        anchors.verticalCenter: parent.verticalCenter
                        size: 22
                        tile: true
                        tileRadius: 4.9214
                    }
                    Text {
                        id: productName
                        objectName: "panelProductName"
                        x: appIcon.width + 9
                        width: Math.max(0, trailingGroup.x - 9 - x)
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Ferrovel"
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font: Type.font(13.5, Font.DemiBold)
                        color: Brand.ink
                    }
                    Row {
                        id: trailingGroup
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 9

                        PeerStatusLabel {
                            objectName: "panelSharingStatus"
                            anchors.verticalCenter: parent.verticalCenter
                            text: view.panel ? view.panel.sharingStatus.text : ""
                            tone: view.panel ? view.panel.sharingStatus.tone : StatusTone.Offline
                            pulsing: view.panel ? view.panel.sharingStatus.pulsing : false
                            fontWeight: Font.DemiBold
                        }
                        Row {
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 6
                            Loader {
                                anchors.verticalCenter: parent.verticalCenter
                                width: item ? item.implicitWidth : 0
                                height: item ? item.implicitHeight : 0
                                visible: active
                                active: view.panel !== null && view.panel.pointerLockButton !== null
                                        && view.panel.pointerLockButton !== undefined
                                sourceComponent: PointerLockToggleButton {
                                    objectName: "panelPointerLockButton"
                                    lockState: view.panel.pointerLockButton
                                    onClicked: view.panel.togglePointerLock()
                                }
                            }
                            PauseToggleButton {
                                objectName: "panelPauseButton"
                                anchors.verticalCenter: parent.verticalCenter
                                paused: view.panel ? view.panel.inputSharingPaused : false
                                onClicked: if (view.panel) view.panel.togglePause()
                            }
                        }
                    }
                }
            }

            // 2-9: the banners, each shown while the model lists its row, several at once in this order.
            NoticeSlot {
                objectName: "pointerLockBannerSlot"
                shown: view.showsNotice("pointerLock") || view.showsNotice("remotePointerLock")
                PointerLockBanner {
                    objectName: "pointerLockBanner"
                    width: parent.innerWidth
                    visible: view.showsNotice("pointerLock")
                    hotkeyDisplay: view.panel ? view.panel.pointerLockHotkeyDisplay : ""
                    onUnlock: view.panel.unlockPointer()
                }
                RemotePointerLockBanner {
                    objectName: "remotePointerLockBanner"
                    width: parent.innerWidth
                    visible: view.showsNotice("remotePointerLock")
                    controllerName: view.panel ? view.panel.pointerHolderName : ""
                }
            }
            NoticeSlot {
                objectName: "permissionNoticeSlot"
                shown: view.showsNotice("permissions")
                PermissionNoticeBanner {
                    objectName: "permissionNoticeBanner"
                    width: parent.innerWidth
                    visible: view.showsNotice("permissions")
                    permissions: view.panel ? view.panel.degradedPermissions : []
                    open: view.panel && view.panel.opensPermissionSettings
                          ? function() { view.panel.openPermissionSettings(); } : null
                }
            }
            NoticeSlot {
                objectName: "jumpFailureSlot"
                shown: view.showsNotice("jumpFailure")
                JumpFailureBanner {
                    objectName: "jumpFailureBanner"
                    width: parent.innerWidth
                    visible: view.showsNotice("jumpFailure")
                    message: view.panel ? view.panel.jumpFailureMessage : ""
                }
            }
            NoticeSlot {
                objectName: "pairingRefusalSlot"
                shown: view.showsNotice("pairingRefusal")
                JumpFailureBanner {
                    objectName: "pairingRefusalBanner"
                    width: parent.innerWidth
                    visible: view.showsNotice("pairingRefusal")
                    message: view.panel ? view.panel.pairingRefusalMessage : ""
                }
            }
            NoticeSlot {
                objectName: "splitDeskSlot"
                shown: view.showsNotice("splitDesk")
                JumpFailureBanner {
                    objectName: "splitDeskBanner"
                    width: parent.innerWidth
                    visible: view.showsNotice("splitDesk")
                    message: view.panel ? view.panel.meshSplitMessage : ""
                }
            }
            NoticeSlot {
                objectName: "arrangementRefusedSlot"
                shown: view.showsNotice("arrangementRefused")
                MeshComposeRefusedNotice {
                    objectName: "arrangementRefusedNotice"
                    width: parent.innerWidth
                    visible: view.showsNotice("arrangementRefused")
                    message: view.panel ? view.panel.meshReachabilityHint : ""
                }
            }
            NoticeSlot {
                objectName: "strandedMacSlot"
                shown: view.showsNotice("strandedMac")
                MeshStrandedNotice {
                    objectName: "strandedMacNotice"
                    width: parent.innerWidth
                    visible: view.showsNotice("strandedMac")
                    trouble: view.panel ? view.panel.meshFixLayoutTrouble : ""
                    onFix: view.panel.fixMeshLayout()
                }
            }
            NoticeSlot {
                objectName: "trustTroubleSlot"
                shown: view.showsNotice("trustTrouble")
                TrustTroubleBanner {
                    objectName: "trustTroubleBanner"
                    width: parent.innerWidth
                    visible: view.showsNotice("trustTrouble")
                    notice: view.panel ? view.panel.trustTrouble : null
                    onResolve: view.panel.resolveTrustTrouble()
                }
            }

            // 10-14: the sections, each joining its place when its view exists.
            Column {
                objectName: "pairingSectionSlot"
                width: parent.width
                LivePairingSection {
                    objectName: "panelPairingSection"
                    width: parent.width
                    pairing: view.pairing
                    showsPermissionRecovery: false
                    contentInset: 8
                    showsFingerprint: false
                    confirmsUnpair: true
                    collapsibleAvailable: true
                }
            }
            // 11: the Quick Share card, over the app model's Quick Share controller.
            Column {
                objectName: "quickShareSlot"
                width: parent.width

                QuickShareCardModel {
                    id: quickShare
                    controller: view.pairing ? view.pairing.quickShareController : null
                }
                Loader {
                    width: parent.width
                    height: item ? item.implicitHeight : 0
                    visible: active
                    active: quickShare.controller !== null
                    sourceComponent: QuickShareCardView {
                        objectName: "panelQuickShareCard"
                        width: parent ? parent.width : implicitWidth
                        statusLine: quickShare.statusLine
                        localShares: quickShare.localShares
                        localSharesSuppressed: quickShare.localSharesSuppressed
                        remoteDevices: quickShare.remoteDevices
                        mountState: quickShare.mountState
                        failureMessage: quickShare.failureMessage
                        mountReason: quickShare.mountReason
                        dismiss: view.panel && view.panel.hasPanelActions ? (() => view.panel.dismiss()) : null
                        folderPickerError: quickShare.folderPicker ? quickShare.folderPicker.errorMessage : ""
                        folderPickerErrorOpensSettings: quickShare.folderPicker
                                                        ? quickShare.folderPicker.errorOpensSettings : false
                        dismissFolderPickerError: () => {
                            if (quickShare.folderPicker)
                                quickShare.folderPicker.dismissError();
                        }
                        onShareFolder: quickShare.shareFolder()
                        onOpenOriginal: id => quickShare.openOriginal(id)
                        onToggleShareActive: id => quickShare.toggleShareActive(id)
                        onSetShareReadOnly: (id, readOnly) => quickShare.setShareReadOnly(id, readOnly)
                        onRemoveShare: id => quickShare.removeShare(id)
                        onOpenDrive: quickShare.openDrive()
                        onRevealRemoteShare: (deviceName, shareName) => quickShare.revealRemoteShare(deviceName, shareName)
                        onRetryMount: quickShare.retryMount()
                    }
                }
                // Sharing a folder the desktop guards asks here first.
                ConfirmationHost {
                    width: 0
                    height: 0
                    slot: quickShare.folderPicker ? quickShare.folderPicker.confirmation : null
                }
            }
            // 12: the mesh sleep card, while mesh sleep sync is on and a paired Mac is connected.
            Column {
                objectName: "meshSleepSlot"
                width: parent.width
                MeshSleepPanelRow {
                    objectName: "meshSleepRow"
                    width: parent.width
                    connectedPairedPeerCount: view.panel ? view.panel.connectedPairedPeerCount : 0
                    participants: view.panel ? view.panel.meshParticipants : []
                    forceAwake: view.panel ? view.panel.meshForceAwake : false
                    powerProblem: view.panel ? view.panel.powerControlProblem : ""
                    // The model reads the flag again at the click and asks for its opposite.
                    onSetForceAwake: view.panel.toggleMeshForceAwake()
                    onAllowSleep: view.panel.allowMeshSleep()
                }
            }
            Column {
                objectName: "transfersSlot"
                width: parent.width
                TransferSectionView {
                    objectName: "transferSection"
                    width: parent.width
                    transferCenter: view.panel ? view.panel.transferCenter : null
                }
            }
            Column {
                objectName: "clipboardPullsSlot"
                width: parent.width
                ClipboardPullTransferSectionView {
                    objectName: "clipboardPullSection"
                    width: parent.width
                    progress: view.panel ? view.panel.clipboardPullProgress : null
                }
            }

            // 15: the gap before the navigation.
            Item { width: parent.width; height: 5 }

            // 16: arrangement, Settings, the bug report, About and the update.
            Column {
                id: primaryNavigation
                objectName: "primaryNavigation"
                width: parent.width
                leftPadding: 6
                rightPadding: 6
                topPadding: 4
                bottomPadding: 4
                spacing: 2
                readonly property real rowWidth: width - leftPadding - rightPadding

                NavRow {
                    objectName: "arrangeDisplaysRow"
                    width: primaryNavigation.rowWidth
                    systemImage: "display.2"
                    iconSize: 14
                    title: qsTr("Arrange displays…")
                    onClicked: if (view.panel) view.panel.showSettings("macs")
                }
                NavRow {
                    objectName: "settingsRow"
                    width: primaryNavigation.rowWidth
                    systemImage: "gearshape"
                    title: qsTr("Settings")
                    trailing: view.panel ? view.panel.settingsShortcutText : ""
                    onClicked: if (view.panel) view.panel.openSettings()
                }
                PanelDivider { width: primaryNavigation.rowWidth }
                NavRow {
                    objectName: "reportBugRow"
                    width: primaryNavigation.rowWidth
                    systemImage: "ladybug"
                    title: qsTr("Report a Bug…")
                    onClicked: if (view.panel) view.panel.reportBug()
                }
                NavRow {
                    objectName: "aboutRow"
                    width: primaryNavigation.rowWidth
                    systemImage: "info.circle"
                    title: qsTr("About Ferrovel")
                    trailing: view.panel ? view.panel.appVersion : ""
                    onClicked: if (view.panel) view.panel.showSettings("about")
                }
                Loader {
                    // A Loader keeps its last size when its item goes: follow the item, or take none.
                    width: primaryNavigation.rowWidth
                    height: item ? item.implicitHeight : 0
                    visible: active
                    active: view.panel !== null && view.panel.showsUpdateRow
                    sourceComponent: UpdateNavRow {
                        objectName: "updateRow"
                        width: primaryNavigation.rowWidth
                        prompt: ({version: view.panel.updateVersion, action: view.panel.updateAction})
                        onClicked: view.panel.checkForUpdates()
                    }
                }
            }

            // 17: the remote-login restart (with its divider, once it exists) and Quit.
            Column {
                id: closingNavigation
                objectName: "closingNavigation"
                width: parent.width
                leftPadding: 6
                rightPadding: 6
                topPadding: 2
                bottomPadding: 11
                spacing: 2
                readonly property real rowWidth: width - leftPadding - rightPadding

                PanelDivider { width: closingNavigation.rowWidth }
                // The restart for remote login and its divider, together, while login-screen
                // control is not off.
                Column {
                    objectName: "remoteLoginRestartSlot"
                    width: closingNavigation.rowWidth
                    visible: view.panel !== null && view.panel.showsRemoteLoginRestart
                    spacing: 2
                    NavRow {
                        objectName: "remoteLoginRestartRow"
                        width: closingNavigation.rowWidth
                        systemImage: "arrow.clockwise"
                        title: qsTr("Restart for Remote Login…")
                        onClicked: if (view.panel) view.panel.remoteLoginRestartAction()
                    }
                    PanelDivider {
                        objectName: "remoteLoginRestartDivider"
                        width: closingNavigation.rowWidth
                    }
                }
                NavRow {
                    objectName: "quitRow"
                    width: closingNavigation.rowWidth
                    systemImage: "rectangle.portrait.and.arrow.right"
                    title: qsTr("Quit Ferrovel")
                    trailing: view.panel ? view.panel.quitShortcutText : ""
                    onClicked: if (view.panel) view.panel.quit()
                }
            }
        }

        Rectangle {
            objectName: "panelBorder"
            anchors.fill: parent
            radius: view.cornerRadius
            color: "transparent"
            border.width: 1
            border.color: Brand.alpha(Brand.primary, 0.1)
        }
    }
}
