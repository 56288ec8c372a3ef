import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A titled group of rows in a settings tab, with an optional note under it.
ColumnLayout {
    id: section
    property string title
    property string footer
    default property alias rows: box.data

    Theme { id: theme }
    Layout.fillWidth: true
    spacing: 4

    Label {
        visible: section.title.length > 0
        text: section.title
        font.pointSize: theme.captionSize
        font.bold: true
        color: theme.secondaryText
    }
    Frame {
        Layout.fillWidth: true
        padding: 10
        ColumnLayout {
            id: box
            anchors.fill: parent
            spacing: 8
        }
    }
    Label {
        visible: section.footer.length > 0
        Layout.fillWidth: true
        text: section.footer
        font.pointSize: theme.captionSize
        color: theme.secondaryText
        wrapMode: Text.WordWrap
    }
}
