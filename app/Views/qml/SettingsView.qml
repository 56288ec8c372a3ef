import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The settings window: five tabs, every control bound to its preference and stored at once.
WindowPane {
    id: view
    required property QtObject settings
    required property QtObject transcription
    required property QtObject textInsertion
    required property QtObject capture
    required property QtObject selfTest
    required property QtObject links
    required property QtObject autostart

    padding: 0
    implicitWidth: 450
    implicitHeight: 400

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        TabBar {
            id: tabs
            objectName: "tabs"
            Layout.fillWidth: true
            Repeater {
                model: [
                    { title: "General", symbol: "gear" }, { title: "Hotkey", symbol: "keyboard" },
                    { title: "Transcription", symbol: "waveform" }, { title: "Test", symbol: "checkmark.circle" },
                    { title: "Permissions", symbol: "lock.shield" }
                ]
                TabButton {
                    required property var modelData
                    text: modelData.title
                    icon.source: "image://symbol/" + modelData.symbol
                    icon.color: "transparent"
                    display: AbstractButton.TextUnderIcon
                }
            }
        }
        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: tabs.currentIndex
            GeneralTab { settings: view.settings; links: view.links; autostart: view.autostart }
            HotkeyTab { settings: view.settings; capture: view.capture }
            TranscriptionTab { settings: view.settings; transcription: view.transcription }
            TestTab { selfTest: view.selfTest }
            PermissionsTab { textInsertion: view.textInsertion; links: view.links }
        }
    }
}
