import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The global shortcut: shown, and changed by pressing the new combination.
SettingsTab {
    id: tab
    required property QtObject settings
    required property QtObject capture

    Theme { id: theme }

    FormSection {
        title: "Global Shortcut"
        footer: "This shortcut works system-wide, even when Murlo is in the background."
        RowLayout {
            Label { text: "Current Hotkey:"; color: theme.text }
            Item { Layout.fillWidth: true }
            Rectangle {
                objectName: "hotkeyField"
                implicitWidth: hotkeyText.implicitWidth + 24
                implicitHeight: hotkeyText.implicitHeight + 12
                radius: 6
                color: tab.capture.isRecordingHotkey ? "transparent" : Qt.rgba(theme.text.r, theme.text.g, theme.text.b, 0.12)
                border.width: tab.capture.isRecordingHotkey ? 1 : 0
                border.color: theme.orange
                Label {
                    id: hotkeyText
                    objectName: "hotkeyText"
                    anchors.centerIn: parent
                    text: tab.capture.isRecordingHotkey ? "Press new hotkey..." : tab.settings.hotkeyDescription
                    font.family: tab.capture.isRecordingHotkey ? Qt.application.font.family : "monospace"
                    color: tab.capture.isRecordingHotkey ? theme.orange : theme.text
                }
                // Takes the key presses while listening for the new hotkey.
                Item {
                    id: keyCatcher
                    objectName: "keyCatcher"
                    Connections {
                        target: tab.capture
                        function onIsRecordingHotkeyChanged() {
                            if (tab.capture.isRecordingHotkey)
                                keyCatcher.forceActiveFocus()
                        }
                    }
                    Keys.onPressed: (event) => {
                        event.accepted = tab.capture.keyPressed(event.key, event.modifiers)
                    }
                }
            }
            Button {
                objectName: "changeHotkeyButton"
                highlighted: true
                focusPolicy: Qt.NoFocus
                text: tab.capture.isRecordingHotkey ? "Cancel" : "Change Hotkey"
                onClicked: tab.capture.toggle()
            }
        }
        Label {
            objectName: "hotkeyRefusal"
            visible: tab.capture.refusal.length > 0
            Layout.fillWidth: true
            text: tab.capture.refusal
            font.pointSize: theme.captionSize
            color: theme.red
            wrapMode: Text.WordWrap
        }
    }

    FormSection {
        title: "Suggested Shortcuts"
        Label { textFormat: Text.StyledText; text: "<b>Ctrl+Shift+Space</b> — Default (recommended)"; color: theme.text }
        Label { textFormat: Text.StyledText; text: "<b>Alt+Space</b> — Alternative"; color: theme.text }
        Label { textFormat: Text.StyledText; text: "<b>F5</b> — Function key option"; color: theme.text }
    }
}
