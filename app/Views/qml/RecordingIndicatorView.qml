import QtQuick
import Qt5Compat.GraphicalEffects
import Murlo

// The floating recording indicator: a dark pill with the blinking dot, the waveform of the
// microphone level and a label, and under it the running transcript. A click stops the recording.
Item {
    id: view
    required property QtObject audioRecorder
    required property string currentTranscript
    signal tapped()

    property real animationPhase: 0
    property bool isHovering: false
    readonly property string truncatedTranscript: ViewText.truncatedTranscript(currentTranscript)

    implicitWidth: 250
    implicitHeight: Math.max(80, column.implicitHeight + 24)

    NumberAnimation on animationPhase {
        from: 0; to: 2; duration: 1000; loops: Animation.Infinite; running: true
    }

    Column {
        id: column
        anchors.centerIn: parent
        spacing: 8

        Item {
            id: pill
            objectName: "pill"
            anchors.horizontalCenter: parent.horizontalCenter
            width: row.implicitWidth + 32
            height: row.implicitHeight + 20

            Rectangle {
                id: capsule
                anchors.fill: parent
                radius: height / 2
                color: view.isHovering ? Qt.rgba(1, 0.23, 0.19, 0.9) : Qt.rgba(0, 0, 0, 0.85)
                Behavior on color { ColorAnimation { duration: 150; easing.type: Easing.InOutQuad } }
                visible: false
            }
            DropShadow {
                anchors.fill: capsule
                source: capsule
                horizontalOffset: 0
                verticalOffset: 4
                radius: 10
                samples: 21
                color: Qt.rgba(0, 0, 0, 0.3)
            }
            Rectangle {
                anchors.fill: parent
                radius: capsule.radius
                color: capsule.color
            }

            Row {
                id: row
                anchors.centerIn: parent
                spacing: 12

                Rectangle {
                    objectName: "dot"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 10; height: 10; radius: 5
                    color: "#ff3b30"
                    opacity: view.animationPhase % 2 < 1 ? 1.0 : 0.5
                }
                Row {
                    objectName: "waveform"
                    anchors.verticalCenter: parent.verticalCenter
                    height: 30  // the tallest a bar gets: the pill keeps its size
                    spacing: 3
                    Repeater {
                        model: 7
                        WaveformBar {
                            required property int modelData
                            anchors.verticalCenter: parent.verticalCenter
                            index: modelData
                            level: view.audioRecorder.audioLevel
                            phase: view.animationPhase
                        }
                    }
                }
                Text {
                    objectName: "label"
                    anchors.verticalCenter: parent.verticalCenter
                    text: view.isHovering ? "Click to Stop" : "Recording..."
                    font.pixelSize: 12
                    font.weight: Font.Medium
                    color: Qt.rgba(1, 1, 1, 0.9)
                }
            }
        }

        Rectangle {
            objectName: "caption"
            visible: view.currentTranscript.length > 0
            anchors.horizontalCenter: parent.horizontalCenter
            width: captionText.width + 24
            height: captionText.height + 12
            radius: 8
            color: Qt.rgba(0, 0, 0, 0.7)

            // Two lines at most; a long caption shrinks its type rather than hide its newest words.
            TextMetrics {
                id: oneLine
                font.pixelSize: 11
                text: view.truncatedTranscript
            }
            FontMetrics {
                id: metrics
                font.pixelSize: 11
            }
            Text {
                id: captionText
                objectName: "captionText"
                readonly property bool wraps: oneLine.advanceWidth > 230 - 24
                anchors.centerIn: parent
                width: wraps ? 230 - 24 : Math.ceil(oneLine.advanceWidth) + 1
                height: wraps ? 2 * metrics.lineSpacing : metrics.lineSpacing
                text: view.truncatedTranscript
                font.pixelSize: 11
                fontSizeMode: Text.Fit
                minimumPixelSize: 8
                color: Qt.rgba(1, 1, 1, 0.8)
                wrapMode: Text.Wrap
                maximumLineCount: 2
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
        }
    }

    MouseArea {
        objectName: "clickArea"
        anchors.fill: column
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onEntered: view.isHovering = true
        onExited: view.isHovering = false
        onClicked: view.tapped()
    }
}
