import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The transcription self-test: a synthesized sentence through the whole recognition path.
SettingsTab {
    id: tab
    required property QtObject selfTest

    Theme { id: theme }

    FormSection {
        title: "Transcription Test"
        Caption {
            font.pointSize: theme.calloutSize
            text: "Test the transcription pipeline by generating a test audio file and transcribing it."
        }
        Button {
            id: runButton
            objectName: "runTestButton"
            highlighted: true
            enabled: !tab.selfTest.isTestingTranscription
            onClicked: tab.selfTest.runTranscriptionTest()
            contentItem: RowLayout {
                spacing: 6
                Symbol {
                    visible: !tab.selfTest.isTestingTranscription
                    name: "play.circle.fill"
                    color: runButton.enabled ? theme.green : theme.secondaryText
                    size: 16
                }
                BusyIndicator {
                    visible: tab.selfTest.isTestingTranscription
                    running: visible
                    implicitWidth: 16
                    implicitHeight: 16
                }
                Label {
                    text: tab.selfTest.isTestingTranscription ? "Testing..." : "Run Transcription Test"
                    color: runButton.palette.buttonText
                    opacity: runButton.enabled ? 1.0 : 0.6
                }
            }
        }
    }

    FormSection {
        objectName: "resultSection"
        visible: tab.selfTest.testResult.length > 0
        title: "Result"
        RowLayout {
            Symbol { name: "checkmark.circle.fill"; color: theme.green; size: 18 }
            Label { text: "Test Passed!"; font.bold: true; color: theme.text }
        }
        Caption { text: "Expected: \"" + tab.selfTest.testSentence + "\"" }
        Caption {
            objectName: "resultText"
            color: theme.text
            text: "Got: \"" + tab.selfTest.testResult + "\""
        }
    }

    FormSection {
        objectName: "errorSection"
        visible: tab.selfTest.testError.length > 0
        title: "Error"
        RowLayout {
            Symbol { name: "xmark.circle.fill"; color: theme.red; size: 18 }
            Label { text: "Test Failed"; font.bold: true; color: theme.text }
        }
        Caption { objectName: "errorText"; text: tab.selfTest.testError }
    }

    FormSection {
        title: "How it works"
        Caption {
            textFormat: Text.StyledText
            color: theme.text
            text: "<b>Test creates a WAV file</b> with synthesized speech using espeak-ng text-to-speech, then transcribes it with Ambrel."
        }
        Caption {
            textFormat: Text.StyledText
            color: theme.text
            text: "<b>If the test fails</b>, check that Ambrel model downloaded correctly."
        }
    }
}
