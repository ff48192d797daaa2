import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Ferrovel.Design

// The whole content of the first-run window: the current step in a scrolling area, a hairline, and
// the footer with the progress capsules, the step caption, Back (on the permissions step) and the
// step's primary button, which Return presses. It drives `model` (the onboarding view model) and
// hands `pairing` (the central app model) to the pair step; while shown, the permission state is
// polled every 1.5 seconds.
Item {
    id: view

    property QtObject model: null
    property QtObject pairing: null
    // Where the host's own window controls end at the top; the step starts below them.
    property real topClearance: 0

    readonly property int step: model ? model.step : 0
    readonly property size minimumSize: Qt.size(520, 420)

    implicitWidth: 520
    implicitHeight: 560

    OnboardingWindowModel {
        id: rules
        objectName: "onboardingRules"
        step: view.step
        canAdvancePermissions: view.model !== null && view.model.permission.canAdvancePermissions === true
        pairing: view.pairing
    }

    // Polls while the view is on screen, and stops once it is not.
    readonly property bool shown: visible && Window.window !== null && Window.window.visible
    onShownChanged: view.syncPolling()
    onModelChanged: view.syncPolling()
    Component.onCompleted: view.syncPolling()
    Component.onDestruction: if (view.polledModel) view.polledModel.stopPolling()
    property QtObject polledModel: null
    function syncPolling() {
        const target = view.shown ? view.model : null;
        if (target === view.polledModel)
            return;
        if (view.polledModel)
            view.polledModel.stopPolling();
        view.polledModel = target;
        if (target)
            target.startPolling(1.5);
    }

    function primaryAction() {
        if (!view.model || !rules.primaryEnabled)
            return;
        if (view.step === 3)
            rules.finish(view.model);
        else
            view.model.goNext();
    }

    // Return presses the button Tab moved to, else the step's primary button.
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: view.model !== null
        onActivated: if (!Keyboard.pressFocusedButton(view)) view.primaryAction()
    }
    // The step scrolls to show the control Tab moved to.
    readonly property Item keyboardItem: Window.activeFocusItem
    onKeyboardItemChanged: Keyboard.scrollToShow(scroller, keyboardItem)

    Flickable {
        id: scroller
        objectName: "onboardingStepScroller"
        x: 0
        y: 0
        width: view.width
        height: Math.max(0, view.height - footer.height)
        contentWidth: width
        contentHeight: stepColumn.height
        boundsBehavior: Flickable.StopAtBounds
        flickableDirection: Flickable.VerticalFlick
        clip: true
        ScrollBar.vertical: ScrollBar {
            objectName: "onboardingStepScrollBar"
            policy: ScrollBar.AsNeeded
        }

        Column {
            id: stepColumn
            width: scroller.width
            topPadding: Math.max(22, view.topClearance)
            leftPadding: 28
            rightPadding: 28
            bottomPadding: 20

            Loader {
                id: stepLoader
                objectName: "onboardingStep"
                width: stepColumn.width - stepColumn.leftPadding - stepColumn.rightPadding
                height: item ? item.implicitHeight : 0
                sourceComponent: [welcomeStep, permissionsStep, pairStep, doneStep][Math.max(0, Math.min(3, view.step))]
                onLoaded: item.width = Qt.binding(() => stepLoader.width)
            }
        }
    }

    Component {
        id: welcomeStep
        WelcomeStepView {
            objectName: "welcomeStepView"
            nothingToGrant: view.model !== null && view.model.permission.nothingToGrant === true
        }
    }
    Component {
        id: permissionsStep
        PermissionsStepView {
            objectName: "permissionsStepView"
            state: view.model ? view.model.permission : ({})
            supportsLocalNetworkPane: view.model ? view.model.supportsLocalNetworkPane : false
            canOpenSettings: function (kind) { return view.model !== null && view.model.canOpenSystemSettings(kind); }
            onOpenSettings: (kind) => view.model.openSystemSettings(kind)
            onRelaunch: view.model.relaunch()
            onGrant: (kind) => view.model.requestPrompt(kind)
        }
    }
    Component {
        id: pairStep
        PairStepView {
            objectName: "pairStepView"
            pairing: view.pairing
            onSkip: if (view.model) view.model.skipPairing()
        }
    }
    Component {
        id: doneStep
        DoneStepView {
            objectName: "doneStepView"
            pairedCount: rules.pairedCount
        }
    }

    Column {
        id: footer
        objectName: "onboardingFooter"
        anchors.bottom: parent.bottom
        width: view.width

        Rectangle {
            objectName: "onboardingFooterDivider"
            width: parent.width
            height: 1
            color: Brand.line2
        }
        Item {
            width: parent.width
            height: footerRow.implicitHeight + 2 * 14

            RowLayout {
                id: footerRow
                x: 28
                y: 14
                width: parent.width - 2 * 28
                spacing: 12

                OnboardingProgress {
                    objectName: "onboardingProgress"
                    Layout.alignment: Qt.AlignVCenter
                    current: view.step
                    total: rules.stepCount
                }
                Text {
                    objectName: "onboardingStepCaption"
                    Layout.alignment: Qt.AlignVCenter
                    text: rules.caption
                    textFormat: Text.PlainText
                    font: Type.font(11.5)
                    color: Brand.ink3
                }
                Item {
                    Layout.fillWidth: true
                    Layout.minimumWidth: 8
                }
                BrandSecondaryButton {
                    objectName: "onboardingBackButton"
                    Layout.alignment: Qt.AlignVCenter
                    visible: rules.showsBack
                    text: qsTr("Back")
                    onClicked: if (view.model) view.model.goBack()
                }
                BrandPrimaryButton {
                    objectName: "onboardingPrimaryButton"
                    Layout.alignment: Qt.AlignVCenter
                    text: rules.primaryLabel
                    enabled: rules.primaryEnabled
                    opacity: rules.primaryOpacity * (down ? 0.8 : 1.0)
                    onClicked: view.primaryAction()
                }
            }
        }
    }
}
