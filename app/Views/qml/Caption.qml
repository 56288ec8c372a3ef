import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A line of secondary text under a control, wrapping as it needs.
Label {
    Theme { id: theme }
    Layout.fillWidth: true
    font.pointSize: theme.captionSize
    color: theme.secondaryText
    wrapMode: Text.WordWrap
}
