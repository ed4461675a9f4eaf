import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A page whose own unit has not landed: its rail label and a plain note.
Item {
    required property var vm

    ColumnLayout {
        anchors.fill: parent
        spacing: 12
        Label {
            text: vm.title
            font.pixelSize: 22
            font.bold: true
        }
        Label {
            text: vm.note
            font.pixelSize: 14
            color: Material.foreground
            opacity: 0.7
        }
        Item { Layout.fillHeight: true }
    }
}
