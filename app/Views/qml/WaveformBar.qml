import QtQuick

// One bar of the recording indicator's waveform: taller with the microphone level, and moved by
// the phase so that a wave travels across the seven bars once a second.
Rectangle {
    id: bar
    property real level: 0
    property int index: 0
    property real phase: 0

    function heightFor(level, index, phase) {
        return 4 + 20 * level + 20 * 0.3 * (0.5 * Math.sin(0.5 * index + Math.PI * phase) + 0.5)
    }

    // The level's share eases in; the phase's share follows the phase as it runs.
    property real easedLevel: level
    Behavior on easedLevel { NumberAnimation { duration: 100; easing.type: Easing.InOutQuad } }
    readonly property real barHeight: heightFor(easedLevel, index, phase)

    width: 4
    height: barHeight
    radius: 2
    gradient: Gradient {
        GradientStop { position: 0.0; color: "white" }
        GradientStop { position: 1.0; color: Qt.rgba(1, 1, 1, 0.7) }
    }
}
