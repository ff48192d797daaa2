import QtQuick
import QtQuick.Controls.Basic
import Ferrovel.Design

// The Network pane: how each connected Mac's link performs, which network this Mac is on and what its
// Wi-Fi radio is doing, with the figures behind them under Details. It refreshes itself only while
// it is on screen (the window's root view makes it afresh each time it is selected).
Item {
    id: pane

    // The central app model the readings come from.
    property QtObject pairing: null
    readonly property alias model: paneModel

    implicitWidth: 580
    implicitHeight: 560

    Component.onCompleted: paneModel.appear()
    Component.onDestruction: paneModel.disappear()

    NetworkPaneModel {
        id: paneModel
        pairing: pane.pairing
    }

    // A row of a plain value; `secondary` draws it in the secondary colour.
    component ValueRow: SettingsRow {
        id: valueRow
        property string value
        property bool secondary: true
        Text {
            objectName: valueRow.objectName + "Value"
            text: valueRow.value
            textFormat: Text.PlainText
            font: Type.style("body")
            color: valueRow.secondary ? Brand.secondary : Brand.ink
        }
    }

    SettingsForm {
        anchors.fill: parent

        SettingsSection {
            objectName: "connectedMacsSection"
            header: qsTr("Connected Macs")
            footer: paneModel.mismatchNotice

            SettingsRow {
                objectName: "noMacConnectedRow"
                visible: paneModel.peerRows.length === 0
                height: visible ? implicitHeight : 0
                Text {
                    objectName: "noMacConnected"
                    text: qsTr("No Mac connected.")
                    textFormat: Text.PlainText
                    font: Type.style("body")
                    color: Brand.secondary
                }
            }
            Repeater {
                model: paneModel.peerRows

                SettingsRow {
                    required property var modelData
                    objectName: "peerRow_" + modelData.machineID
                    title: modelData.name
                    caption: modelData.path

                    Row {
                        spacing: 6
                        Rectangle {
                            objectName: "peerDot"
                            anchors.verticalCenter: parent.verticalCenter
                            width: 7
                            height: 7
                            radius: 3.5
                            color: Brand.named(modelData.dot)
                        }
                        Text {
                            objectName: "peerHealth"
                            anchors.verticalCenter: parent.verticalCenter
                            text: modelData.health
                            textFormat: Text.PlainText
                            font: Type.style("body")
                            color: Brand.ink
                        }
                        Text {
                            objectName: "peerDelay"
                            anchors.verticalCenter: parent.verticalCenter
                            visible: text.length > 0
                            text: modelData.delay
                            textFormat: Text.PlainText
                            font: Type.style("body")
                            color: Brand.secondary
                        }
                    }
                }
            }
        }

        SettingsSection {
            objectName: "thisMacSection"
            header: qsTr("This Mac")

            ValueRow {
                objectName: "networkRow"
                title: qsTr("Network")
                value: paneModel.networkText
                secondary: false
            }
            ValueRow {
                objectName: "bandRow"
                visible: paneModel.hasRadio && (paneModel.radioTexts.band || "").length > 0
                height: visible ? implicitHeight : 0
                title: qsTr("Band")
                value: paneModel.radioTexts.band || ""
                secondary: false
            }
            ValueRow {
                objectName: "signalRow"
                visible: paneModel.hasRadio
                height: visible ? implicitHeight : 0
                title: qsTr("Signal")
                value: paneModel.radioTexts.signal || ""
                secondary: false
            }
            SettingsRow {
                objectName: "radioUnavailableRow"
                visible: paneModel.showsRadioUnavailable
                height: visible ? implicitHeight : 0
                Text {
                    objectName: "radioUnavailable"
                    text: qsTr("Wi-Fi details are not available right now.")
                    textFormat: Text.PlainText
                    font: Type.style("body")
                    color: Brand.secondary
                }
            }
        }

        SettingsSection {
            objectName: "detailsSection"

            Item {
                objectName: "detailsRow"
                width: parent ? parent.width : implicitWidth
                implicitHeight: details.implicitHeight + 20

                ClickableDisclosure {
                    id: details
                    objectName: "detailsDisclosure"
                    x: 14
                    y: 10
                    width: parent.width - 28
                    label: qsTr("Details")
                    expanded: paneModel.detailsExpanded
                    onExpandedChanged: paneModel.detailsExpanded = expanded

                    Column {
                        objectName: "detailsContent"
                        width: details.width - 18

                        Repeater {
                            model: paneModel.peerDetails

                            Column {
                                required property var modelData
                                objectName: "peerDetails_" + modelData.machineID
                                width: details.width - 18

                                Text {
                                    objectName: "peerDetailsHeading"
                                    topPadding: 4
                                    text: modelData.name
                                    textFormat: Text.PlainText
                                    font: Type.font(11, Font.DemiBold)
                                    color: Brand.ink3
                                }
                                ValueRow {
                                    objectName: "pointerDelayRow"
                                    title: qsTr("Pointer delay")
                                    value: modelData.pointerDelay
                                }
                                ValueRow {
                                    objectName: "wifiRoundTripRow"
                                    title: qsTr("Wi-Fi round trip")
                                    value: modelData.wifiRoundTrip
                                }
                                ValueRow {
                                    objectName: "directRoundTripRow"
                                    title: qsTr("Direct link round trip")
                                    value: modelData.directRoundTrip
                                }
                                ValueRow {
                                    objectName: "backupRow"
                                    visible: modelData.backup.length > 0
                                    height: visible ? implicitHeight : 0
                                    title: qsTr("On backup connection")
                                    value: modelData.backup
                                }
                                ValueRow {
                                    objectName: "connectedForRow"
                                    title: qsTr("Connected for")
                                    value: modelData.connectedFor
                                }
                                ValueRow {
                                    objectName: "droppedRow"
                                    title: qsTr("Dropped")
                                    value: modelData.dropped
                                }
                                ValueRow {
                                    objectName: "reconnectsRow"
                                    title: qsTr("Reconnect attempts")
                                    value: modelData.reconnects
                                }
                            }
                        }
                        ValueRow {
                            objectName: "channelWidthRow"
                            visible: paneModel.hasRadio
                            height: visible ? implicitHeight : 0
                            title: qsTr("Channel width")
                            value: paneModel.radioTexts.channelWidth || ""
                        }
                        ValueRow {
                            objectName: "signalToNoiseRow"
                            visible: paneModel.hasRadio
                            height: visible ? implicitHeight : 0
                            title: qsTr("Signal-to-noise")
                            value: paneModel.radioTexts.signalToNoise || ""
                        }
                        ValueRow {
                            objectName: "transmitRateRow"
                            visible: paneModel.hasRadio
                            height: visible ? implicitHeight : 0
                            title: qsTr("Transmit rate")
                            value: paneModel.radioTexts.transmitRate || ""
                        }
                    }
                }
            }
        }
    }
}
