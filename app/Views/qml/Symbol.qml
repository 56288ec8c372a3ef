import QtQuick

// One of Murlo's symbols ("mic.fill", "gear", …) at `size` pixels: the icon theme's where it has
// one and no colour is asked for, else Murlo's own drawing in `color`.
Image {
    property string name
    property color color: "transparent"
    property real size: 16

    readonly property bool tinted: color.a > 0
    source: name ? "image://symbol/" + name + (tinted ? "?" + color.toString().substring(1) : "") : ""
    sourceSize: Qt.size(Math.round(size), Math.round(size))
    width: size
    height: size
    fillMode: Image.PreserveAspectFit
    smooth: true
}
