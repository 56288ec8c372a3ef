import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Murlo

// The speech model: where its setup stands, which one to use, and the language.
SettingsTab {
    id: tab
    required property QtObject settings
    required property QtObject transcription

    Theme { id: theme }
    readonly property int phase: transcription.phaseCase

    FormSection {
        title: "Model Status"
        RowLayout {
            objectName: "statusPreparing"
            visible: tab.phase === Theme.Idle
            spacing: 8
            BusyIndicator { running: parent.visible; implicitWidth: 18; implicitHeight: 18 }
            Label { text: "Preparing…"; color: theme.text }
        }
        ColumnLayout {
            objectName: "statusDownloading"
            visible: tab.phase === Theme.Downloading
            Layout.fillWidth: true
            spacing: 6
            RowLayout {
                Layout.fillWidth: true
                Symbol { name: "arrow.down.circle"; color: theme.blue; size: 16 }
                Label { text: "Downloading model"; color: theme.text }
                Item { Layout.fillWidth: true }
                Label {
                    objectName: "downloadPercent"
                    text: Math.trunc(tab.transcription.initializationProgress * 100) + "%"
                    font.family: "monospace"
                    font.pointSize: theme.captionSize
                    color: theme.secondaryText
                }
            }
            ProgressBar {
                Layout.fillWidth: true
                from: 0
                to: 1
                value: tab.transcription.initializationProgress
            }
            Caption {
                font.pointSize: theme.caption2Size
                text: tab.transcription.statusMessage
            }
        }
        RowLayout {
            objectName: "statusLoading"
            visible: tab.phase === Theme.Loading
            spacing: 8
            BusyIndicator { running: parent.visible; implicitWidth: 18; implicitHeight: 18 }
            Label { text: tab.transcription.statusMessage; color: theme.text }
        }
        RowLayout {
            objectName: "statusReady"
            visible: tab.phase === Theme.Ready
            Layout.fillWidth: true
            spacing: 8
            Symbol { name: "checkmark.circle.fill"; color: theme.green; size: 16 }
            Label { text: "Ready to transcribe"; color: theme.text }
            Item { Layout.fillWidth: true }
            Label {
                objectName: "currentModel"
                text: tab.transcription.currentModel
                font.family: "monospace"
                font.pointSize: theme.captionSize
                color: theme.secondaryText
            }
        }
        RowLayout {
            objectName: "statusFailed"
            visible: tab.phase === Theme.Failed
            Layout.fillWidth: true
            spacing: 8
            Symbol { name: "exclamationmark.triangle.fill"; color: theme.orange; size: 16 }
            Caption { text: tab.transcription.phaseMessage }
        }
    }

    FormSection {
        title: "Model Selection"
        footer: "Larger models are more accurate but slower and use more memory."
        RowLayout {
            Label { text: "Whisper Model"; color: theme.text }
            ComboBox {
                objectName: "modelPicker"
                Layout.fillWidth: true
                model: ViewText.availableModels.map(id => ({ id: id, name: ViewText.modelDisplayName(id) }))
                textRole: "name"
                valueRole: "id"
                currentIndex: model.findIndex(entry => entry.id === tab.settings.whisperModel)
                onActivated: tab.settings.whisperModel = currentValue
            }
        }
        RowLayout {
            objectName: "modelInfo"
            readonly property var info: ViewText.modelInfo(tab.settings.whisperModel)
            visible: info.sizeLabel !== undefined
            Layout.fillWidth: true
            spacing: 4
            Symbol { name: "internaldrive"; size: 14 }
            Label { text: parent.info.sizeLabel || ""; font.pointSize: theme.captionSize; color: theme.text }
            Item { Layout.fillWidth: true }
            Symbol { name: "speedometer"; size: 14 }
            Label { text: parent.info.speedWord || ""; font.pointSize: theme.captionSize; color: theme.text }
            Item { Layout.fillWidth: true }
            Label { text: parent.info.description || ""; font.pointSize: theme.captionSize; color: theme.secondaryText }
        }
    }

    FormSection {
        title: "Language"
        RowLayout {
            Label { text: "Language"; color: theme.text }
            ComboBox {
                objectName: "languagePicker"
                Layout.fillWidth: true
                model: [
                    { code: "en", name: "English" }, { code: "auto", name: "Auto-detect" },
                    { code: "es", name: "Spanish" }, { code: "fr", name: "French" },
                    { code: "de", name: "German" }, { code: "ja", name: "Japanese" },
                    { code: "zh", name: "Chinese" }
                ]
                textRole: "name"
                valueRole: "code"
                currentIndex: model.findIndex(entry => entry.code === tab.settings.language)
                onActivated: tab.settings.language = currentValue
            }
        }
    }
}
