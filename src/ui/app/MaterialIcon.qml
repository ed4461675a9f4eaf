import QtQuick

// One glyph of the Material Icons font, chosen by its icon name (the font's ligatures). The
// regular font has no outlined variants of most icons; those fall back to the filled glyph.
Text {
    property string name
    property int size: 24
    readonly property var outlined: ["help_outline", "insert_chart_outlined"]

    text: outlined.indexOf(name) >= 0 ? name : name.replace(/_outlined$/, "")
    font.family: "Material Icons"
    font.pixelSize: size
    // The glyph is a picture, not a word: it must not be mirrored or reordered.
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    textFormat: Text.PlainText
    renderType: Text.QtRendering
}
