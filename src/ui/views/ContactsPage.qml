// The Phone book page: the contact form above the list; ContactsView holds the logic.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zovik.Ui

Item {
    id: page
    required property var vm
    readonly property var m: vm.model
    function t(key) { return vm.tr_key(key) }

    // The choices follow the model (an edit, a fetched chat), not only the operator's clicks.
    function syncChoices() {
        channelBox.currentIndex = ["whatsapp", "telegram", "both"].indexOf(m.channel)
        countryBox.currentIndex = m.countries.rowOf(m.country)
    }
    Component.onCompleted: syncChoices()
    Connections {
        target: page.m
        function onFormChanged() { page.syncChoices() }
    }

    component FieldCaption: Label { font.pixelSize: 12; color: page.muted }
    // Secondary text that still reads at 4.5:1 in both themes.
    readonly property color muted: Qt.rgba(Material.foreground.r, Material.foreground.g, Material.foreground.b, 0.7)

    // A delete is asked first, naming the contact; the list keeps its place afterwards.
    Dialog {
        id: deleteDialog
        property var contactId: -1
        property string question
        anchors.centerIn: Overlay.overlay
        modal: true
        // A second click of a double click lands beside the dialog: it must not close it.
        closePolicy: Popup.CloseOnEscape
        title: page.t("contact.delete")
        contentItem: Label { text: deleteDialog.question; wrapMode: Text.Wrap }
        width: Math.min(460, page.width - 32)
        footer: DialogButtonBox {
            Button {
                objectName: "confirmDelete"
                text: page.t("contact.delete")
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
            Button {
                text: page.t("rep.cancel")
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
        onAccepted: {
            const y = contactList.contentY
            page.m.remove(contactId)
            Qt.callLater(function () {
                contactList.contentY = Math.max(0, Math.min(y, contactList.contentHeight - contactList.height))
            })
        }
    }
    function askDelete(id) {
        if (deleteDialog.opened) return
        deleteDialog.contactId = id
        deleteDialog.question = page.m.deleteQuestion(id)
        deleteDialog.open()
    }

    // The whole page scrolls when the window is short; the list keeps a usable height.
    ScrollView {
        id: scroller
        anchors.fill: parent
        contentWidth: availableWidth
        clip: true
    GridLayout {
        id: grid
        // Form and list side by side when the window is short but wide: the list keeps the
        // page's whole height instead of a strip below the form.
        readonly property bool sideBySide: scroller.availableWidth >= 800 && scroller.availableHeight < 620
        columns: sideBySide ? 2 : 1
        columnSpacing: 24
        rowSpacing: 12
        width: scroller.availableWidth
        height: Math.max(scroller.availableHeight, implicitHeight)
    ColumnLayout {
        Layout.alignment: Qt.AlignTop
        Layout.fillWidth: !grid.sideBySide
        Layout.preferredWidth: grid.sideBySide ? 440 : -1
        spacing: 12

        Label { text: page.t("contact.title"); font.pixelSize: 24; font.bold: true }
        MenuSeparator { Layout.fillWidth: true }
        Label { text: page.m.formTitle; font.pixelSize: 16; font.weight: 600 }
        Flow {
            Layout.fillWidth: true
            spacing: 12
            ColumnLayout {
                spacing: 0
                FieldCaption { text: page.t("contact.name") }
                TextField {
                    objectName: "contactName"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 220
                    text: page.m.name
                    onTextEdited: page.m.name = text
                }
            }
            ColumnLayout {
                spacing: 0
                FieldCaption { text: page.t("contact.channel") }
                ComboBox {
                    Layout.fillWidth: true
                    id: channelBox
                    Layout.preferredWidth: 180
                    textRole: "text"
                    valueRole: "value"
                    model: [
                        { value: "whatsapp", text: page.t("dash.wa") },
                        { value: "telegram", text: page.t("dash.tg") },
                        { value: "both", text: page.t("dash.wa") + " + " + page.t("dash.tg") }
                    ]
                    onActivated: page.m.channel = currentValue
                }
            }
        }
        Flow {
            Layout.fillWidth: true
            spacing: 12
            visible: page.m.phoneVisible
            ColumnLayout {
                spacing: 0
                FieldCaption { text: page.t("contact.country") }
                ComboBox {
                    Layout.fillWidth: true
                    id: countryBox
                    Layout.preferredWidth: 280
                    model: page.m.countries
                    textRole: "label"
                    valueRole: "iso"
                    editable: false
                    onActivated: page.m.country = currentValue
                    popup.contentItem: ColumnLayout {
                        TextField {
                            id: countrySearch
                            Layout.fillWidth: true
                            Layout.margins: 8
                            placeholderText: "🔍"
                            onTextEdited: page.m.countries.filter = text
                            // Enter takes the first country found.
                            onAccepted: {
                                if (page.m.countries.isoAt(0) !== "")
                                    page.m.country = page.m.countries.isoAt(0)
                                countryBox.popup.close()
                            }
                        }
                        ListView {
                            Layout.fillWidth: true
                            Layout.preferredHeight: 300
                            clip: true
                            model: countryBox.popup.visible ? countryBox.delegateModel : null
                            currentIndex: countryBox.highlightedIndex
                        }
                    }
                    popup.onOpened: countrySearch.forceActiveFocus()
                    popup.onClosed: {
                        countrySearch.text = ""
                        page.m.countries.filter = ""
                        page.syncChoices()
                    }
                }
            }
            ColumnLayout {
                spacing: 0
                FieldCaption { text: "+" }
                TextField {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 90
                    text: page.m.dial
                    onTextEdited: page.m.dial = text
                    onEditingFinished: page.m.dialEdited()
                }
            }
            ColumnLayout {
                spacing: 0
                FieldCaption { text: page.t("contact.phone") }
                TextField {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 200
                    objectName: "contactPhone"
                    inputMethodHints: Qt.ImhDialableCharactersOnly
                    text: page.m.phone
                    onTextEdited: page.m.phone = text
                }
            }
        }
        ColumnLayout {
            spacing: 0
                visible: page.m.telegramVisible
                Layout.preferredWidth: 220
            FieldCaption { text: page.t("contact.address") }
            TextField {
                Layout.fillWidth: true
                text: page.m.telegramChat
                onTextEdited: page.m.telegramChat = text
            }
        }
        Flow {
            Layout.fillWidth: true
            spacing: 12
            Button {
                id: saveContact
                objectName: "saveContact"
                text: page.t("contact.save")
                highlighted: true
                onClicked: page.m.save()
                contentItem: Label {
                    text: saveContact.text
                    font.bold: true
                    color: Material.theme === Material.Dark ? "#DE000000" : "#FFFFFF"
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
            }
            Button {
                text: page.t("contact.fetch_tg")
                enabled: !page.m.waitingForChat
                onClicked: page.m.fetchTelegramChat()
            }
            Button { text: page.t("contact.clear"); onClicked: page.m.clearForm() }
            Button { text: page.t("dash.refresh"); flat: true; onClicked: page.m.refresh() }
        }
        RowLayout {
            visible: page.m.waitingForChat
            spacing: 8
            BusyIndicator { running: page.m.waitingForChat; Layout.preferredWidth: 32; Layout.preferredHeight: 32 }
            Label {
                text: page.t("contact.fetch_tg_wait") + (page.m.botLink.length ? "  " + page.m.botLink : "")
                color: page.muted
            }
            Button { text: page.t("rep.cancel"); flat: true; onClicked: page.m.cancelTelegramFetch() }
        }
    }
    ColumnLayout {
        Layout.fillWidth: true
        Layout.fillHeight: true
        spacing: 12
        MenuSeparator { Layout.fillWidth: true; visible: !grid.sideBySide }
        Label { text: page.t("contact.all"); font.weight: 600 }
        Label { visible: page.m.contacts.length === 0; text: page.t("contact.empty") }
        ListView {
            id: contactList
            objectName: "contactList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: 240
            Layout.minimumHeight: 240
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            clip: true
            spacing: 8
            model: page.m.contacts
            delegate: Rectangle {
                required property var modelData
                width: ListView.view.width - 14
                height: row.implicitHeight + 24
                radius: 10
                color: Qt.alpha(Material.foreground, 0.05)
                RowLayout {
                    id: row
                    anchors.fill: parent
                    anchors.margins: 12
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            text: modelData.line1
                            font.bold: true
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignLeft  // mirrored on right-to-left pages
                        }
                        Label {
                            text: modelData.line2
                            font.pixelSize: 12
                            color: page.muted
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            horizontalAlignment: Text.AlignLeft  // mirrored on right-to-left pages
                        }
                    }
                    ToolButton {
                        Layout.preferredWidth: 44
                        contentItem: MaterialIcon {
                            name: "star"
                            size: 22
                            color: modelData.isDefault ? Material.color(Material.Amber) : Material.hintTextColor
                        }
                        ToolTip.visible: hovered
                        ToolTip.text: page.t("contact.set_default")
                        onClicked: page.m.setDefault(modelData.id)
                    }
                    ToolButton {
                        Layout.preferredWidth: 44
                        visible: modelData.canUnlink
                        contentItem: MaterialIcon { name: "link_off"; size: 22; color: Material.hintTextColor }
                        ToolTip.visible: hovered
                        ToolTip.text: page.t("contact.unlink")
                        onClicked: page.m.unlinkTelegram(modelData.id)
                    }
                    ToolButton {
                        Layout.preferredWidth: 44
                        contentItem: MaterialIcon { name: "edit"; size: 22; color: Material.foreground }
                        ToolTip.visible: hovered
                        ToolTip.text: modelData.editTip
                        onClicked: page.m.edit(modelData.id)
                    }
                    ToolButton {
                        objectName: "deleteContact"
                        Layout.preferredWidth: 44
                        contentItem: MaterialIcon {
                            name: "delete_outline"
                            size: 22
                            color: Material.color(Material.Red, Material.Shade400)
                        }
                        ToolTip.visible: hovered
                        ToolTip.text: page.t("contact.delete")
                        onClicked: page.askDelete(modelData.id)
                    }
                }
            }
        }
    }
}
}
}
