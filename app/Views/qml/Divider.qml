import QtQuick
import QtQuick.Layouts

// A one-pixel horizontal line across its layout.
Rectangle {
    Theme { id: theme }
    Layout.fillWidth: true
    implicitHeight: 1
    color: theme.separator
}
