import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// One destination of the navigation rail: icon in a pill (filled when selected) and its label.
ItemDelegate {
    id: control
    property string label
    property string iconName
    property bool selected: false

    objectName: "railDestination"
    implicitHeight: 64
    padding: 4
    // Reached with Tab like every other control; Space or Enter opens the page.
    focusPolicy: Qt.StrongFocus
    activeFocusOnTab: true
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    contentItem: ColumnLayout {
        spacing: 2
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 56
            implicitHeight: 30
            radius: 15
            color: control.selected ? Qt.rgba(Material.primary.r, Material.primary.g, Material.primary.b, 0.22) : "transparent"
            MaterialIcon {
                anchors.centerIn: parent
                name: control.iconName
                size: 24
                color: control.selected ? Material.primary : Material.foreground
            }
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: control.width - 8
            text: control.label
            font.pixelSize: 12
            font.bold: control.selected
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
        }
    }
}
