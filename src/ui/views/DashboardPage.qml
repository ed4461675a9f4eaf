import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zovik.Ui

// Home: brand block with Refresh, service status chips, the saved-files line and today's cards.
ScrollView {
    id: page
    required property var vm
    contentWidth: availableWidth
    // Text on the filled button: the dark theme fills it with a light blue.
    readonly property color onPrimary: Material.theme === Material.Dark ? "#DE000000" : "#FFFFFF"
    clip: true

    component Chip: Rectangle {
        property string label
        property bool good
        property bool busy: false
        implicitWidth: chipRow.implicitWidth + 24
        implicitHeight: chipRow.implicitHeight + 16
        radius: 8
        color: Qt.rgba(Material.foreground.r, Material.foreground.g, Material.foreground.b, 0.08)
        RowLayout {
            id: chipRow
            anchors.centerIn: parent
            spacing: 8
            MaterialIcon {
                name: busy ? "sync" : good ? "check_circle" : "cancel"
                size: 18
                color: busy ? "#F9A825" : good ? Material.color(Material.Blue) : "#EF5350"
            }
            Label { text: label; font.pixelSize: 13 }
        }
    }

    component Card: Rectangle {
        property string icon
        property string value
        property string title
        implicitWidth: 180
        implicitHeight: cardColumn.implicitHeight + 32
        radius: 12
        color: Qt.rgba(Material.primary.r, Material.primary.g, Material.primary.b, 0.06)
        ColumnLayout {
            id: cardColumn
            anchors.fill: parent
            anchors.margins: 16
            spacing: 4
            MaterialIcon { name: icon; size: 22; color: Material.primary; Layout.alignment: Qt.AlignLeft }
            Label { text: value; font.pixelSize: 28; font.bold: true; Layout.fillWidth: true; horizontalAlignment: Text.AlignLeft }
            Label { text: title; font.pixelSize: 12; Layout.fillWidth: true; horizontalAlignment: Text.AlignLeft }
        }
    }

    ColumnLayout {
        width: page.availableWidth
        spacing: 14

        RowLayout {
            Layout.fillWidth: true
            spacing: 16
            BrandLogo { size: 100; iconSize: 72; source: vm.logoSource; Layout.alignment: Qt.AlignTop }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                spacing: 4
                Label {
                    text: vm.appName
                    font.pixelSize: 26
                    font.bold: true
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignLeft
                }
                Label {
                    text: vm.versionLine
                    font.pixelSize: 13
                    opacity: 0.72
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignLeft
                }
            }
            Button {
                Layout.alignment: Qt.AlignTop
                highlighted: true
                text: vm.refreshLabel
                contentItem: RowLayout {
                    spacing: 6
                    MaterialIcon { name: "refresh"; size: 18; color: page.onPrimary }
                    Label { text: vm.refreshLabel; color: page.onPrimary; font.pixelSize: 14; font.bold: true }
                }
                onClicked: vm.refresh()
            }
        }

        MenuSeparator { Layout.fillWidth: true }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8
            Label { text: vm.statusHeading; font.pixelSize: 18; font.bold: true; Layout.fillWidth: true; horizontalAlignment: Text.AlignLeft }
            Chip { label: vm.scpText; good: vm.scpGood; Layout.alignment: Qt.AlignLeft }
            Chip { label: vm.waText; good: vm.waGood; busy: vm.waBusy; Layout.alignment: Qt.AlignLeft }
            Label {
                text: vm.filesText
                font.pixelSize: 12
                opacity: 0.72
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignLeft
            }
            Repeater {
                model: vm.problems
                delegate: Label {
                    required property string modelData
                    Layout.fillWidth: true
                    text: modelData
                    wrapMode: Text.Wrap
                    color: "#EF5350"
                    font.pixelSize: 13
                    horizontalAlignment: Text.AlignLeft
                }
            }
        }

        MenuSeparator { Layout.fillWidth: true }

        Label { text: vm.todayHeading; font.pixelSize: 18; font.bold: true; Layout.fillWidth: true; horizontalAlignment: Text.AlignLeft }

        Flow {
            Layout.fillWidth: true
            spacing: 12
            Repeater {
                model: vm.cards
                delegate: Card {
                    required property var modelData
                    icon: modelData.icon
                    value: modelData.value
                    title: modelData.title
                }
            }
        }
    }
}
