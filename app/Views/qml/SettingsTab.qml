import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A scrolling column of form sections: one tab of the settings window.
ScrollView {
    id: tab
    default property alias sections: column.data
    contentWidth: availableWidth
    contentHeight: column.implicitHeight + 24
    clip: true

    ColumnLayout {
        id: column
        width: tab.availableWidth - 24
        x: 12
        y: 12
        spacing: 16
    }
}
