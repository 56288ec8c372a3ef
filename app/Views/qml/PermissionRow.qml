import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One permission of the setup window: what it is for, and "Grant" until it is granted.
RowLayout {
    id: row
    property string symbol
    property string title
    property string subtitle
    property bool granted
    signal grant()

    Theme { id: theme }
    spacing: 14

    IconTile {
        symbol: row.symbol
        tint: row.granted ? theme.green : theme.orange
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        Label {
            Layout.fillWidth: true
            text: row.title
            font.pointSize: theme.headlineSize
            font.bold: true
            color: theme.text
        }
        Label {
            Layout.fillWidth: true
            text: row.subtitle
            font.pointSize: theme.captionSize
            color: theme.secondaryText
            wrapMode: Text.WordWrap
        }
    }
    Symbol {
        objectName: "granted"
        visible: row.granted
        name: "checkmark.circle.fill"
        color: theme.green
        size: 22
        Accessible.name: "Granted"
    }
    Button {
        objectName: "grant"
        visible: !row.granted
        text: "Grant"
        onClicked: row.grant()
    }
}
