import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zovik.Ui

// Job log: range and filters, the printer, and one card per job; the list asks its model for the
// next page as it scrolls, so a large table never comes into QML whole.
Item {
    id: page
    required property var vm
    readonly property color onPrimary: Material.theme === Material.Dark ? "#DE000000" : "#FFFFFF"
    // Accent text on an unfilled button or the page: 4.5:1 on light grey as well.
    readonly property color accentText: Material.theme === Material.Dark ? Material.accent : "#0D47A1"
    readonly property color muted: Qt.rgba(Material.foreground.r, Material.foreground.g, Material.foreground.b, 0.7)
    // Red text that reads at 4.5:1 on the page: red 800 on light, red 200 on dark.
    readonly property color failedText: Material.theme === Material.Dark ? "#EF9A9A" : "#C62828"

    component IconButton: Button {
        property string iconName
        property bool filled: false
        highlighted: filled
        flat: false
        contentItem: RowLayout {
            spacing: 6
            MaterialIcon { name: iconName; size: 18; color: filled ? page.onPrimary : page.accentText; visible: iconName !== "" }
            Label { text: parent.parent.text; color: filled ? page.onPrimary : page.accentText; font.pixelSize: 13; font.bold: true }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Label { text: vm.tr_key("logs.title"); font.pixelSize: 24; font.bold: true; Layout.fillWidth: true; horizontalAlignment: Text.AlignLeft }
            ComboBox {
                Layout.preferredWidth: 320
                model: vm.printers
                currentIndex: vm.printerIndex
                displayText: currentIndex < 0 ? vm.tr_key("set.printer") : currentText
                onActivated: (index) => vm.choosePrinter(index)
            }
            IconButton { text: vm.tr_key("dash.refresh"); iconName: "refresh"; filled: true; onClicked: vm.refresh() }
        }

        // A field with its caption above it: the label stays when the field is filled.
        component Captioned: ColumnLayout {
            property alias caption: captionLabel.text
            spacing: 0
            Label { id: captionLabel; font.pixelSize: 12; color: page.muted; horizontalAlignment: Text.AlignLeft; Layout.fillWidth: true }
        }

        Flow {
            Layout.fillWidth: true
            spacing: 8
            Captioned {
                caption: vm.tr_key("logs.from")
                TextField {
                    objectName: "logsFrom"
                    Layout.preferredWidth: 150
                    text: vm.fromText
                    onTextEdited: vm.fromText = text
                    onAccepted: vm.refresh()
                }
            }
            Captioned {
                caption: vm.tr_key("logs.to")
                TextField {
                    objectName: "logsTo"
                    Layout.preferredWidth: 150
                    text: vm.toText
                    onTextEdited: vm.toText = text
                    onAccepted: vm.refresh()
                }
            }
            Captioned {
                caption: vm.tr_key("logs.patient")
                TextField {
                    Layout.preferredWidth: 200
                    text: vm.patientFilter
                    onTextEdited: vm.patientFilter = text
                    onAccepted: vm.refresh()
                }
            }
            Captioned {
                caption: vm.tr_key("logs.status")
                ComboBox {
                    Layout.preferredWidth: 190
                    model: vm.statusOptions
                    currentIndex: vm.statusIndex
                    onActivated: (index) => { vm.statusIndex = index; vm.refresh() }
                }
            }
            IconButton { text: vm.tr_key("logs.today"); onClicked: vm.applyPreset(1) }
            IconButton { text: vm.tr_key("logs.last7"); onClicked: vm.applyPreset(7) }
            IconButton { text: vm.tr_key("logs.last30"); onClicked: vm.applyPreset(30) }
        }

        // The count and the dates as parts of their own: each date reads in its own order and
        // "from" comes first in the page's direction.
        LineText {
            objectName: "logsSummary"
            Layout.fillWidth: true
            text: vm.summary
            parts: vm.summaryParts
            font.pixelSize: 13
            color: page.muted
        }
        MenuSeparator { Layout.fillWidth: true }

        ListView {
            id: list
            objectName: "jobList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 160
            clip: true
            spacing: 8
            model: vm.jobs
            // Delegates are not reused: a reused card kept the list from asking for more rows.
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }
            delegate: Rectangle {
                id: card
                required property var jobId
                required property string title
                required property string number
                required property string patient
                required property string status
                required property string statusCode
                required property string time
                required property string files
                required property bool hasJpg
                required property bool hasPdf
                required property string reason
                required property bool failed
                width: list.width - 12
                height: cardColumn.implicitHeight + 24
                radius: 10
                color: Qt.rgba(Material.foreground.r, Material.foreground.g, Material.foreground.b, 0.05)
                ColumnLayout {
                    id: cardColumn
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 6
                    RowLayout {
                        Layout.fillWidth: true
                        // Number and name as two labels: the number comes first in the page's
                        // direction whatever the name's script.
                        Label { objectName: "jobNumber"; text: card.number; font.bold: true; font.pixelSize: 14 }
                        Label {
                            objectName: "jobPatient"
                            text: card.patient
                            Accessible.name: card.title
                            font.bold: true
                            font.pixelSize: 14
                            Layout.fillWidth: true
                            Layout.leftMargin: 4
                            horizontalAlignment: Text.AlignLeft
                            elide: Text.ElideRight
                        }
                        Label { text: card.status; font.pixelSize: 12; font.bold: card.failed; color: card.failed ? page.failedText : Material.foreground }
                        Label { text: card.time; font.pixelSize: 12; color: page.muted }
                    }
                    Label { text: card.files; font.pixelSize: 12; color: page.muted; Layout.fillWidth: true; horizontalAlignment: Text.AlignLeft }
                    Label {
                        objectName: "jobReason"
                        visible: card.reason !== ""
                        text: card.reason
                        font.pixelSize: 12
                        color: card.failed ? page.failedText : page.muted
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignLeft
                    }
                    Flow {
                        Layout.fillWidth: true
                        spacing: 8
                        IconButton { text: vm.tr_key("logs.reprint"); iconName: "print"; onClicked: vm.reprint(card.jobId) }
                        IconButton { visible: card.statusCode === "error"; text: vm.tr_key("logs.convert_again"); iconName: "refresh"; onClicked: vm.convertAgain(card.jobId) }
                        ComboBox {
                            id: waChoice
                            // The whole entry is shown: the box is as wide as its widest choice.
                            implicitContentWidthPolicy: ComboBox.WidestTextWhenCompleted
                            model: vm.waOptions
                            textRole: "text"
                            valueRole: "key"
                            currentIndex: vm.waPreselected
                            displayText: currentIndex < 0 ? vm.tr_key("dash.wa") : currentText
                        }
                        IconButton {
                            text: vm.tr_key("logs.send_wa"); iconName: "chat"; filled: true
                            enabled: !vm.busy
                            onClicked: vm.sendWhatsApp(card.jobId, waChoice.currentIndex < 0 ? "" : waChoice.currentValue)
                        }
                        ComboBox {
                            id: tgChoice
                            // The whole entry is shown: the box is as wide as its widest choice.
                            implicitContentWidthPolicy: ComboBox.WidestTextWhenCompleted
                            model: vm.tgOptions
                            textRole: "text"
                            valueRole: "key"
                            currentIndex: vm.tgPreselected
                            displayText: currentIndex < 0 ? vm.tr_key("dash.tg") : currentText
                        }
                        IconButton {
                            text: vm.tr_key("logs.send_tg"); iconName: "send"; filled: true
                            enabled: !vm.busy
                            onClicked: vm.sendTelegram(card.jobId, tgChoice.currentIndex < 0 ? "" : tgChoice.currentValue)
                        }
                        IconButton { text: vm.tr_key("logs.open_jpg"); iconName: "image"; visible: card.hasJpg; onClicked: vm.openFile(card.jobId, "jpg") }
                        IconButton { text: vm.tr_key("logs.open_pdf"); iconName: "picture_as_pdf"; visible: card.hasPdf; onClicked: vm.openFile(card.jobId, "pdf") }
                        IconButton { text: vm.tr_key("logs.open_folder"); iconName: "folder_open"; visible: card.hasJpg || card.hasPdf; onClicked: vm.openFile(card.jobId, "folder") }
                    }
                }
            }
        }
        BusyIndicator { running: vm.busy; visible: vm.busy; Layout.alignment: Qt.AlignHCenter; implicitHeight: 32; implicitWidth: 32 }
        // A Telegram resend waiting for its contact to press Start; other sends go on meanwhile.
        RowLayout {
            visible: vm.linking
            spacing: 8
            Layout.fillWidth: true
            BusyIndicator { running: vm.linking; implicitHeight: 32; implicitWidth: 32 }
            Label {
                text: vm.tr_key("logs.tg_wait") + (vm.linkUrl.length ? "  " + vm.linkUrl : "")
                color: page.muted
                Layout.fillWidth: true
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignLeft
            }
            Button { text: vm.tr_key("rep.cancel"); flat: true; onClicked: vm.cancelLink() }
        }
    }
}
