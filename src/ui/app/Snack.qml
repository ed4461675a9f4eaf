import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The window's snack bar: a short message strip at the bottom that goes away by itself.
Popup {
    id: popup
    property alias text: label.text
    property int timeout: 4000

    // Dark text on a light strip, white on a dark one: 4.5:1 or better on every colour used.
    function textOn(c) {
        const lin = function (v) { return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4) }
        const l = 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b)
        return l > 0.179 ? "#000000" : "#FFFFFF"
    }
    function show(message, colour) {
        label.text = message
        popup.background.color = colour !== "" ? colour
                               : (Material.theme === Material.Dark ? "#E0E0E0" : "#323232")
        label.color = textOn(popup.background.color)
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
        objectName: "snackText"
        wrapMode: Text.Wrap
    }
    Timer { id: timer; interval: popup.timeout; onTriggered: popup.close() }
}
