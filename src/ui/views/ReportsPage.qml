import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import Zovik.Ui

// Reports: range, Refresh and Export, the seven counters, a stacked bar per day and the list.
Item {
    id: page
    required property var vm
    readonly property color onPrimary: Material.theme === Material.Dark ? "#DE000000" : "#FFFFFF"
    readonly property color muted: Qt.rgba(Material.foreground.r, Material.foreground.g, Material.foreground.b, 0.7)
    readonly property color deliveredColour: "#0F766E"
    readonly property color failedColour: "#EF5350"
    readonly property color otherColour: "#B0BEC5"

    // Opens in the user's Documents folder with the proposed name filled in.
    FileDialog {
        id: saveDialog
        objectName: "saveDialog"
        title: vm.tr_key("rep.export")
        fileMode: FileDialog.SaveFile
        nameFilters: ["PDF (*.pdf)"]
        defaultSuffix: "pdf"
        acceptLabel: vm.tr_key("rep.save")
        rejectLabel: vm.tr_key("rep.cancel")
        currentFolder: vm.documentsFolder
        selectedFile: vm.documentsFolder + "/" + vm.proposedFileName
        onAccepted: vm.exportPdf(selectedFile.toString())
    }

    component FilledButton: Button {
        property string iconName
        highlighted: true
        contentItem: RowLayout {
            spacing: 6
            MaterialIcon { name: iconName; size: 18; color: page.onPrimary }
            Label { text: parent.parent.text; color: page.onPrimary; font.pixelSize: 13; font.bold: true }
        }
    }

    // The page scrolls as a whole when the window is short; the list keeps a usable height.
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

        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Label { text: vm.tr_key("rep.title"); font.pixelSize: 24; font.bold: true; Layout.fillWidth: true; horizontalAlignment: Text.AlignLeft }
            BusyIndicator { objectName: "reportsBusy"; running: vm.exporting || vm.refreshing; visible: running; implicitWidth: 32; implicitHeight: 32 }
            FilledButton { text: vm.tr_key("dash.refresh"); iconName: "refresh"; onClicked: vm.refresh() }
            FilledButton { objectName: "exportButton"; text: vm.tr_key("rep.export"); iconName: "picture_as_pdf"; enabled: !vm.exporting; onClicked: saveDialog.open() }
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            // Captions above the fields: the labels stay once the fields are filled.
            ColumnLayout {
                spacing: 0
                Label { text: vm.tr_key("rep.from"); font.pixelSize: 12; color: page.muted }
                TextField { Layout.preferredWidth: 160; text: vm.fromText; onTextEdited: vm.fromText = text; onAccepted: vm.refresh() }
            }
            ColumnLayout {
                spacing: 0
                Label { text: vm.tr_key("rep.to"); font.pixelSize: 12; color: page.muted }
                TextField { Layout.preferredWidth: 160; text: vm.toText; onTextEdited: vm.toText = text; onAccepted: vm.refresh() }
            }
            Button {
                visible: vm.lastExport !== ""
                flat: true
                text: vm.tr_key("rep.open")
                onClicked: vm.openLastExport()
            }
        }
        MenuSeparator { Layout.fillWidth: true }
        Flow {
            Layout.fillWidth: true
            spacing: 12
            Repeater {
                model: vm.cards
                delegate: Rectangle {
                    required property var modelData
                    width: 150
                    height: cardColumn.implicitHeight + 28
                    radius: 12
                    color: Qt.rgba(Material.primary.r, Material.primary.g, Material.primary.b, 0.06)
                    ColumnLayout {
                        id: cardColumn
                        anchors.fill: parent
                        anchors.margins: 14
                        spacing: 2
                        Label { text: modelData.value; font.pixelSize: 24; font.bold: true; Layout.fillWidth: true; horizontalAlignment: Text.AlignLeft }
                        Label { text: modelData.title; font.pixelSize: 12; Layout.fillWidth: true; horizontalAlignment: Text.AlignLeft }
                    }
                }
            }
        }

        // Jobs per day: one stacked bar per day, delivered at the bottom.
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            RowLayout {
                spacing: 14
                Label { text: vm.tr_key("rep.chart"); font.pixelSize: 14; font.bold: true }
                Repeater {
                    model: [
                        { name: vm.tr_key("rep.delivered"), colour: page.deliveredColour },
                        { name: vm.tr_key("rep.failed"), colour: page.failedColour },
                        { name: vm.tr_key("rep.other"), colour: page.otherColour }
                    ]
                    delegate: RowLayout {
                        required property var modelData
                        spacing: 4
                        Rectangle { width: 10; height: 10; color: modelData.colour }
                        Label { text: modelData.name; font.pixelSize: 11 }
                    }
                }
                Label { text: vm.peakText; font.pixelSize: 11; color: page.muted }
            }
            Item {
                id: chart
                Layout.fillWidth: true
                // The chart gives up height first when the window is short.
                Layout.preferredHeight: page.height > 560 ? 130 : 70
                readonly property real slot: vm.days.length > 0 ? width / vm.days.length : width
                readonly property real barsHeight: height - 16
                Rectangle { x: 0; y: chart.barsHeight; width: chart.width; height: 1; color: page.muted }
                Repeater {
                    model: vm.days
                    delegate: Item {
                        required property var modelData
                        required property int index
                        x: index * chart.slot
                        width: chart.slot
                        height: chart.height
                        readonly property real unit: vm.peak > 0 ? chart.barsHeight / vm.peak : 0
                        readonly property real barWidth: Math.max(chart.slot * 0.7, 1)
                        Rectangle {
                            id: deliveredBar
                            x: (parent.width - width) / 2; width: parent.barWidth
                            height: modelData.delivered * parent.unit
                            y: chart.barsHeight - height
                            color: page.deliveredColour
                        }
                        Rectangle {
                            id: failedBar
                            x: deliveredBar.x; width: parent.barWidth
                            height: modelData.failed * parent.unit
                            y: deliveredBar.y - height
                            color: page.failedColour
                        }
                        Rectangle {
                            x: deliveredBar.x; width: parent.barWidth
                            height: modelData.other * parent.unit
                            y: failedBar.y - height
                            color: page.otherColour
                        }
                        Label {
                            visible: index % Math.max(1, Math.ceil(36 / chart.slot)) === 0
                            text: modelData.label
                            font.pixelSize: 9
                            color: page.muted
                            y: chart.barsHeight + 2
                            anchors.horizontalCenter: parent.horizontalCenter
                        }
                    }
                }
            }
        }

        MenuSeparator { Layout.fillWidth: true }
        ListView {
            objectName: "reportList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 120
            clip: true
            spacing: 6
            model: vm.lineParts
            ScrollBar.vertical: ScrollBar {}
            // Each line as its parts side by side from the page's starting side: the time and
            // the name keep their places on an Arabic page.
            delegate: LineText {
                required property var modelData
                objectName: "reportLine"
                width: ListView.view.width
                text: modelData.text
                parts: modelData.parts
                font.pixelSize: 12
                font.family: "monospace"
            }
        }
    }
}
}
