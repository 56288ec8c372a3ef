import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Murlo

// Interface, recording mode, live transcription, and the microphone's gain and debug mode.
SettingsTab {
    id: tab
    required property QtObject settings
    required property QtObject links
    required property QtObject autostart

    Theme { id: theme }

    FormSection {
        title: "Startup"
        Switch {
            objectName: "autostartSwitch"
            text: "Start Murlo at login"
            checked: tab.autostart.enabled
            onToggled: tab.autostart.enabled = checked
        }
    }

    FormSection {
        title: "Interface"
        Switch {
            objectName: "showIndicatorSwitch"
            text: "Show floating indicator while recording"
            checked: tab.settings.showFloatingIndicator
            onToggled: tab.settings.showFloatingIndicator = checked
        }
        Switch {
            objectName: "playSoundSwitch"
            text: "Play sound on transcription complete"
            checked: tab.settings.playSoundOnComplete
            onToggled: tab.settings.playSoundOnComplete = checked
        }
    }

    FormSection {
        title: "Recording Mode"
        Switch {
            objectName: "pushToTalkSwitch"
            text: "Push-to-talk mode (hold hotkey)"
            checked: tab.settings.usePushToTalk
            onToggled: tab.settings.usePushToTalk = checked
        }
        Caption {
            objectName: "pushToTalkCaption"
            text: tab.settings.usePushToTalk ? "Hold the hotkey to record, release to transcribe"
                                              : "Press hotkey to start/stop recording"
        }
    }

    FormSection {
        title: "Live Transcription"
        RowLayout {
            Label { text: "Mode"; color: theme.text }
            ComboBox {
                objectName: "liveModePicker"
                Layout.fillWidth: true
                model: ViewText.liveModes
                textRole: "title"
                valueRole: "rawValue"
                currentIndex: model.findIndex(entry => entry.rawValue === tab.settings.liveModeRawValue)
                onActivated: tab.settings.liveModeRawValue = currentValue
            }
        }
        RowLayout {
            objectName: "intervalRow"
            visible: tab.settings.liveModeRawValue !== "off"
            Label { text: "Update every"; color: theme.text }
            Slider {
                objectName: "intervalSlider"
                Layout.preferredWidth: 150
                from: 1.0
                to: 10.0
                stepSize: 0.5
                snapMode: Slider.SnapAlways
                value: tab.settings.liveTranscriptionInterval
                onMoved: tab.settings.liveTranscriptionInterval = value
            }
            Label {
                objectName: "intervalValue"
                Layout.preferredWidth: 40
                text: tab.settings.liveTranscriptionInterval.toFixed(1) + "s"
                color: theme.text
                horizontalAlignment: Text.AlignRight
            }
        }
        Caption {
            objectName: "liveModeExplanation"
            text: ViewText.liveModeExplanation(tab.settings.liveModeRawValue)
        }
    }

    FormSection {
        title: "Audio & Debug"
        RowLayout {
            Label { text: "Input gain"; color: theme.text }
            Slider {
                objectName: "gainSlider"
                Layout.fillWidth: true
                from: 1.0
                to: 20.0
                stepSize: 0.5
                snapMode: Slider.SnapAlways
                value: tab.settings.inputGain
                onMoved: tab.settings.inputGain = value
            }
            Label {
                objectName: "gainValue"
                Layout.preferredWidth: 44
                text: tab.settings.inputGain.toFixed(1) + "×"
                color: theme.text
                horizontalAlignment: Text.AlignRight
            }
        }
        Caption { text: "Boost a quiet microphone. Try 4–8× if transcription is inaccurate." }
        Switch {
            objectName: "debugSwitch"
            text: "Debug mode"
            checked: tab.settings.debugMode
            onToggled: tab.settings.debugMode = checked
        }
        Caption {
            objectName: "debugCaption"
            visible: tab.settings.debugMode
            text: "Recordings are saved to " + tab.links.debugFolder + " and extra logs are printed."
        }
        Button {
            objectName: "openDebugFolder"
            visible: tab.settings.debugMode
            text: "Open Debug Folder"
            onClicked: tab.links.openDebugFolder()
        }
    }
}
