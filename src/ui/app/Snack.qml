import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The window's snack bar: a short message strip at the bottom that goes away by itself.
Popup {
    id: popup
    property alias text: label.text
    property int timeout: 4000

    function show(message, colour) {
        label.text = message
        popup.background.color = colour !== "" ? colour
                               : (Material.theme === Material.Dark ? "#E0E0E0" : "#323232")
        popup.open()
        timer.restart()
    }

    x: (parent.width - width) / 2
    y: parent.height - height - 24
    width: Math.min(parent.width - 48, 640)
    padding: 14
    closePolicy: Popup.NoAutoClose
    background: Rectangle { radius: 6 }
    contentItem: Label {
        id: label
        wrapMode: Text.Wrap
        color: Material.theme === Material.Dark ? "#000000" : "#FFFFFF"
    }
    Timer { id: timer; interval: popup.timeout; onTriggered: popup.close() }
}
