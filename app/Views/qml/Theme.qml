import QtQuick

// Text sizes and colours of Murlo's views, taken from the desktop's own font and palette.
QtObject {
    enum SetupPhase { Idle, Downloading, Loading, Ready, Failed }

    readonly property SystemPalette palette: SystemPalette { colorGroup: SystemPalette.Active }
    readonly property bool dark: palette.window.hslLightness < 0.5

    readonly property real bodySize: Qt.application.font.pointSizeF > 0 ? Qt.application.font.pointSizeF : 10
    readonly property real titleSize: bodySize * 1.6
    readonly property real title2Size: bodySize * 1.35
    readonly property real headlineSize: bodySize
    readonly property real calloutSize: bodySize * 0.95
    readonly property real captionSize: bodySize * 0.9
    readonly property real caption2Size: bodySize * 0.85

    readonly property color text: palette.windowText
    readonly property color secondaryText: Qt.rgba(text.r, text.g, text.b, dark ? 0.65 : 0.6)
    readonly property color separator: Qt.rgba(text.r, text.g, text.b, 0.18)
    readonly property color red: dark ? "#ff453a" : "#e0352b"
    readonly property color green: dark ? "#30d158" : "#1e9e45"
    readonly property color orange: dark ? "#ff9f0a" : "#d97a00"
    readonly property color blue: dark ? "#0a84ff" : "#1a6fe0"
}
