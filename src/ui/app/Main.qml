import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Window

// The panel window: header, navigation rail, divider and the page host. The layout mirrors as a
// whole for right-to-left languages.
ApplicationWindow {
    id: window
    required property var shell

    title: shell.windowTitle
    // Resizable; the size of the last session, never more than the screen's available area.
    readonly property int availableWidth: Screen.desktopAvailableWidth > 0 ? Screen.desktopAvailableWidth : 1180
    readonly property int availableHeight: Screen.desktopAvailableHeight > 0 ? Screen.desktopAvailableHeight : 760
    width: Math.min(shell.savedWidth, availableWidth)
    height: Math.min(shell.savedHeight, availableHeight)
    minimumWidth: Math.min(900, availableWidth)
    minimumHeight: Math.min(560, availableHeight)
    maximumWidth: Math.max(minimumWidth, availableWidth)
    maximumHeight: Math.max(minimumHeight, availableHeight)
    visible: true
    Component.onCompleted: root.forceActiveFocus()

    Material.theme: shell.dark ? Material.Dark : Material.Light
    Material.primary: Material.Blue
    // Blue 800 on the light theme: white text on a filled button reads at 5.7:1 (Blue 500 gives
    // 3.1:1); the dark theme's Blue 200 carries dark text.
    Material.accent: shell.dark ? Material.Blue : "#1565C0"

    onClosing: {
        if (visibility === Window.Windowed) shell.saveWindowSize(width, height)
        shell.windowEvent("close")
    }
    // The size the operator gives the window is kept for the next start (also when the panel is
    // ended from the tray rather than closed), once the resizing has settled.
    onWidthChanged: sizeKeeper.restart()
    onHeightChanged: sizeKeeper.restart()
    Timer {
        id: sizeKeeper
        interval: 800
        onTriggered: if (window.visibility === Window.Windowed) shell.saveWindowSize(window.width, window.height)
    }
    onVisibilityChanged: function (visibility) {
        if (visibility === Window.Hidden) shell.windowEvent("hide")
    }

    Connections {
        target: shell
        function onPageChanged() {
            host.source = ""
            host.setSource(shell.pageSource, { "vm": shell.page })
            root.forceActiveFocus()
        }
        function onSnackRequested(text, background) { snack.show(text, background) }
    }

    Item {
        id: root
        anchors.fill: parent
        LayoutMirroring.enabled: shell.rtl
        LayoutMirroring.childrenInherit: true

        ColumnLayout {
            anchors.fill: parent
            spacing: 0

            // Header
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: headerRow.implicitHeight + 28
                color: Qt.rgba(Material.primary.r, Material.primary.g, Material.primary.b, 0.06)
                RowLayout {
                    id: headerRow
                    anchors.fill: parent
                    anchors.leftMargin: 20
                    anchors.rightMargin: 20
                    anchors.topMargin: 14
                    anchors.bottomMargin: 14
                    spacing: 12
                    BrandLogo { size: 36; source: shell.logoSource }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0
                        Label {
                            text: shell.appName
                            font.pixelSize: 18
                            font.bold: true
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignLeft
                        }
                        Label {
                            objectName: "subtitle"
                            text: shell.subtitle
                            font.pixelSize: 12
                            opacity: 0.72
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignLeft
                        }
                    }
                    Label { text: shell.version; font.pixelSize: 12 }
                }
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                spacing: 0

                // Navigation rail
                Pane {
                    id: rail
                    Layout.fillHeight: true
                    Layout.preferredWidth: 104
                    padding: 0
                    ColumnLayout {
                        anchors.fill: parent
                        spacing: 4
                        ColumnLayout {
                            Layout.topMargin: 12
                            Layout.bottomMargin: 12
                            Layout.alignment: Qt.AlignHCenter
                            spacing: 4
                            BrandLogo { size: 44; source: shell.logoSource; Layout.alignment: Qt.AlignHCenter }
                            Label {
                                text: shell.companyName
                                font.pixelSize: 16
                                font.bold: true
                                Layout.alignment: Qt.AlignHCenter
                            }
                        }
                        Repeater {
                            model: shell.destinations
                            delegate: RailDestination {
                                required property var modelData
                                required property int index
                                Layout.fillWidth: true
                                label: modelData.label
                                iconName: selected ? modelData.selectedIcon : modelData.icon
                                selected: shell.currentIndex === index
                                onClicked: shell.select(index)
                            }
                        }
                        Item { Layout.fillHeight: true }
                    }
                }

                Rectangle {
                    Layout.fillHeight: true
                    implicitWidth: 1
                    color: Material.dividerColor
                }

                // Page host
                Pane {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    padding: 24
                    Loader {
                        id: host
                        anchors.fill: parent
                        Component.onCompleted: setSource(shell.pageSource, { "vm": shell.page })
                    }
                }
            }
        }
    }

    Snack { id: snack }
}
