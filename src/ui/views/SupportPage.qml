import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zovik.Ui

// Support: what the product is, its version, the support details and buttons, and the manual.
Item {
    id: page
    required property var vm
    readonly property color onPrimary: Material.theme === Material.Dark ? "#DE000000" : "#FFFFFF"
    // Accent text on an unfilled button or the page: 4.5:1 on light grey as well.
    readonly property color accentText: Material.theme === Material.Dark ? Material.accent : "#0D47A1"

    component IconButton: Button {
        property string iconName
        property bool filled: false
        highlighted: filled
        contentItem: RowLayout {
            spacing: 6
            MaterialIcon { name: iconName; size: 18; color: filled ? page.onPrimary : page.accentText }
            Label { text: parent.parent.text; color: filled ? page.onPrimary : page.accentText; font.pixelSize: 13; font.bold: true }
        }
    }

    // A right-to-left mark first on an Arabic line that begins with a Latin name, so that it reads
    // from the right.
    readonly property string lead: vm.rtl ? "\u200F" : ""

    ScrollView {
        id: scroller
        anchors.fill: parent
        contentWidth: availableWidth
        clip: true
    FocusScroller { flickable: scroller.contentItem }
    ColumnLayout {
        width: scroller.availableWidth
        height: Math.max(scroller.availableHeight, implicitHeight)
        spacing: 12
        Label { text: vm.tr_key("help.title"); font.pixelSize: 24; font.bold: true; Layout.fillWidth: true; horizontalAlignment: Text.AlignLeft }
        Label { text: page.lead + vm.tr_key("help.about"); font.pixelSize: 14; wrapMode: Text.Wrap; Layout.fillWidth: true; horizontalAlignment: Text.AlignLeft }
        MenuSeparator { Layout.fillWidth: true }
        Label { text: vm.tr_key("help.contacts"); font.pixelSize: 18; font.weight: Font.DemiBold; Layout.fillWidth: true; horizontalAlignment: Text.AlignLeft }
        // The caption and its value as two labels side by side from the page's starting side:
        // the value (a version, a date, an address) keeps its own order on an Arabic page.
        Repeater {
            model: vm.info
            delegate: Row {
                required property var modelData
                objectName: "supportInfo"
                Layout.fillWidth: true
                spacing: 4
                Label { text: modelData.label + ":"; font.pixelSize: 13 }
                Label { objectName: "lineValue"; text: modelData.value; font.pixelSize: 13 }
            }
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            IconButton { text: vm.tr_key("help.email_btn"); iconName: "email"; filled: true; onClicked: vm.mailSupport() }
            IconButton { text: vm.tr_key("help.web_btn"); iconName: "language"; onClicked: vm.openWebsite() }
            IconButton { text: vm.tr_key("help.open_manual"); iconName: "menu_book"; onClicked: vm.openManual() }
            IconButton { text: vm.tr_key("help.open_logs"); iconName: "folder_open"; onClicked: vm.openLogFolder() }
            IconButton { text: vm.tr_key("help.open_data"); iconName: "folder"; onClicked: vm.openDataFolder() }
        }
        MenuSeparator { Layout.fillWidth: true }
        Label { text: vm.tr_key("help.manual"); font.pixelSize: 18; font.weight: Font.DemiBold; Layout.fillWidth: true; horizontalAlignment: Text.AlignLeft }
        Rectangle {
            objectName: "manualBox"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: 220
            Layout.minimumHeight: 220
            radius: 8
            color: Qt.rgba(Material.foreground.r, Material.foreground.g, Material.foreground.b, 0.04)
            ScrollView {
                anchors.fill: parent
                anchors.margins: 12
                clip: true
                TextArea {
                    readOnly: true
                    text: vm.manualText
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.Wrap
                    horizontalAlignment: Text.AlignLeft
                    font.pixelSize: 12
                    background: null
                }
            }
        }
    }
}
}
