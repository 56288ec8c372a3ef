import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The speech model's row of the setup window: its download and loading as they happen.
RowLayout {
    id: row
    required property QtObject transcription

    Theme { id: theme }
    spacing: 14

    IconTile {
        symbol: "arrow.down.circle.fill"
        tint: row.transcription.isInitialized ? theme.green : theme.blue
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 4
        Label {
            Layout.fillWidth: true  // the column takes the row's free space, whatever it shows
            text: "Speech model"
            font.pointSize: theme.headlineSize
            font.bold: true
            color: theme.text
        }
        Label {
            objectName: "modelPreparing"
            visible: row.transcription.phaseCase === Theme.Idle
            text: "Preparing…"
            font.pointSize: theme.captionSize
            color: theme.secondaryText
        }
        ProgressBar {
            objectName: "modelProgress"
            visible: row.transcription.phaseCase === Theme.Downloading
            Layout.fillWidth: true
            from: 0
            to: 1
            value: row.transcription.initializationProgress
        }
        BusyIndicator {
            objectName: "modelSpinner"
            visible: row.transcription.phaseCase === Theme.Loading
            running: visible
            implicitWidth: 20
            implicitHeight: 20
        }
        Label {
            objectName: "modelStatus"
            visible: row.transcription.phaseCase === Theme.Downloading || row.transcription.phaseCase === Theme.Loading
            Layout.fillWidth: true
            text: row.transcription.statusMessage
            font.pointSize: theme.caption2Size
            color: theme.secondaryText
            wrapMode: Text.WordWrap
        }
        Label {
            objectName: "modelReady"
            visible: row.transcription.phaseCase === Theme.Ready
            text: "Ready to transcribe"
            font.pointSize: theme.captionSize
            color: theme.secondaryText
        }
        Label {
            objectName: "modelFailure"
            visible: row.transcription.phaseCase === Theme.Failed
            Layout.fillWidth: true
            text: row.transcription.phaseMessage
            font.pointSize: theme.caption2Size
            color: theme.red
            wrapMode: Text.WordWrap
        }
    }
    Symbol {
        objectName: "modelCheck"
        visible: row.transcription.isInitialized
        name: "checkmark.circle.fill"
        color: theme.green
        size: 22
        Accessible.name: "Ready"
    }
}
