import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A line that mixes words with dates, numbers and names, laid out as one label per part side by
// side in the layout's direction (from the right on an Arabic page). The text engine then orders
// no run inside the line: a date keeps its own order and the parts keep theirs. `parts` are the
// view model's {text, value, gap} maps; `text` is the whole line, for screen readers.
Row {
    id: line
    property var parts: []
    property string text
    property color color: Material.foreground
    // The labels' font (the theme's, with its size and family as set here).
    property alias font: probe.font
    readonly property bool rightToLeft: effectiveLayoutDirection === Qt.RightToLeft

    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Label {
        id: probe
        visible: false
        text: " "
    }
    FontMetrics {
        id: metrics
        font: probe.font
    }

    Repeater {
        model: line.parts
        delegate: Label {
            required property var modelData
            objectName: modelData.value ? "lineValue" : "lineWords"
            text: modelData.text
            textFormat: Text.PlainText
            color: line.color
            font: probe.font
            // The spaces before the part, on the side it is read from.
            readonly property real gapWidth: modelData.gap * metrics.advanceWidth(" ")
            leftPadding: line.rightToLeft ? 0 : gapWidth
            rightPadding: line.rightToLeft ? gapWidth : 0
        }
    }
}
