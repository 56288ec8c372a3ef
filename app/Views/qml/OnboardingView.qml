import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The setup window: the two permissions Murlo needs and the one-time model download, then
// "Start Using Murlo". Everything shown follows the permissions and the model's setup.
WindowPane {
    id: view
    required property QtObject permissions
    required property QtObject transcription
    signal completed()

    readonly property bool isReady: permissions.allGranted && transcription.isInitialized
    readonly property bool shown: Window.window ? Window.window.visible : false
    onShownChanged: shown ? permissions.startPolling() : permissions.stopPolling()
    Component.onDestruction: permissions.stopPolling()

    Theme { id: theme }
    padding: 0
    // 460 wide, or as wide as the footer needs at the desktop's font size.
    implicitWidth: Math.max(460, footer.implicitWidth + 48)

    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: view.isReady
        onActivated: view.completed()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ColumnLayout {
            Layout.fillWidth: true
            Layout.topMargin: 28
            Layout.leftMargin: 32
            Layout.rightMargin: 32
            Layout.bottomMargin: 24
            spacing: 12
            Image {
                Layout.alignment: Qt.AlignHCenter
                source: "qrc:/icons/mic.fill.svg"
                sourceSize: Qt.size(72, 72)
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: "Welcome to Murlo"
                font.pointSize: theme.titleSize
                font.bold: true
                color: theme.text
            }
            Label {
                Layout.fillWidth: true
                text: "Two quick permissions and a one-time model download, then you're ready to dictate anywhere."
                font.pointSize: theme.calloutSize
                color: theme.secondaryText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }
        }
        Divider {}
        ColumnLayout {
            Layout.fillWidth: true
            Layout.margins: 24
            spacing: 16
            PermissionRow {
                objectName: "microphoneRow"
                Layout.fillWidth: true
                symbol: "mic.fill"
                title: "Microphone"
                subtitle: "So Murlo can hear what you say."
                granted: view.permissions.hasMicrophone
                onGrant: view.permissions.requestMicrophone()
            }
            PermissionRow {
                objectName: "accessibilityRow"
                Layout.fillWidth: true
                symbol: "keyboard"
                title: "Accessibility"
                subtitle: "So Murlo can type the text at your cursor."
                granted: view.permissions.hasAccessibility
                onGrant: view.permissions.requestAccessibility()
            }
            ModelRow {
                Layout.fillWidth: true
                transcription: view.transcription
            }
        }
        Divider {}
        RowLayout {
            id: footer
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 16
            Layout.bottomMargin: 16
            spacing: 8
            RowLayout {
                objectName: "permissionsWarning"
                visible: !view.permissions.allGranted
                spacing: 4
                Symbol {
                    name: "exclamationmark.triangle.fill"
                    color: theme.orange
                    size: 14
                }
                Label {
                    text: "Both permissions are required"
                    font.pointSize: theme.captionSize
                    color: theme.orange
                }
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "restartButton"
                text: "Restart Murlo"
                onClicked: view.permissions.relaunch()
            }
            Button {
                objectName: "mainButton"
                Layout.minimumWidth: 120
                highlighted: true
                text: view.isReady ? "Start Using Murlo" : "Continue"
                enabled: view.isReady
                onClicked: view.completed()
            }
        }
    }
}
