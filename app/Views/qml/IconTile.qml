import QtQuick

// A symbol on a rounded square tinted with the same colour.
Rectangle {
    property alias symbol: glyph.name
    property color tint
    width: 40
    height: 40
    radius: 10
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.15)
    Symbol {
        id: glyph
        anchors.centerIn: parent
        size: 22
        color: parent.tint
    }
}
