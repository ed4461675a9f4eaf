import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

// The logo scaled to fit, or the hospital icon when the program carries no logo.
Item {
    id: logo
    property int size: 40
    property string source
    // Where no logo file exists, the icon of this size stands in (the page builds it larger).
    property int iconSize: Math.max(size - 8, 8)
    implicitWidth: size
    implicitHeight: size
    Layout.preferredWidth: size
    Layout.preferredHeight: size
    Layout.maximumWidth: size
    Image {
        anchors.fill: parent
        visible: logo.source !== ""
        source: logo.source
        fillMode: Image.PreserveAspectFit
        sourceSize.width: logo.size * 2
        sourceSize.height: logo.size * 2
    }
    MaterialIcon {
        anchors.centerIn: parent
        visible: logo.source === ""
        name: "local_hospital"
        size: logo.iconSize
        color: Material.primary
    }
}
