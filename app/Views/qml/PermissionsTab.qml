import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The microphone and the accessibility bus, and where to switch the latter on.
SettingsTab {
    id: tab
    required property QtObject textInsertion
    required property QtObject links

    Theme { id: theme }
    property bool hasAccessibilityPermission: false

    function checkPermissions() {
        hasAccessibilityPermission = textInsertion.hasAccessibilityPermission()
    }
    Component.onCompleted: checkPermissions()

    Timer {
        id: recheck
        interval: 1000
        onTriggered: tab.checkPermissions()
    }

    FormSection {
        RowLayout {
            Layout.fillWidth: true
            Symbol { name: "mic.fill"; color: theme.blue; size: 18 }
            Label { text: "Microphone Access"; color: theme.text }
            Item { Layout.fillWidth: true }
            Symbol { name: "checkmark.circle.fill"; color: theme.green; size: 18 }
        }
        Caption { text: "Required for voice recording" }
    }

    FormSection {
        RowLayout {
            Layout.fillWidth: true
            Symbol { name: "accessibility"; color: theme.blue; size: 18 }
            Label { text: "Accessibility Access"; color: theme.text }
            Item { Layout.fillWidth: true }
            Symbol {
                objectName: "accessibilityMark"
                name: tab.hasAccessibilityPermission ? "checkmark.circle.fill" : "xmark.circle.fill"
                color: tab.hasAccessibilityPermission ? theme.green : theme.red
                size: 18
            }
        }
        Button {
            objectName: "grantAccessibility"
            visible: !tab.hasAccessibilityPermission
            highlighted: true
            text: "Grant Accessibility Access"
            onClicked: {
                tab.textInsertion.requestAccessibilityPermission()
                recheck.restart()
            }
        }
        Caption {
            text: "Murlo types into other applications through the desktop's accessibility bus; while it is off, Murlo pastes through the clipboard instead."
        }
    }

    FormSection {
        Button {
            objectName: "openAccessibilitySettings"
            text: "Open Accessibility Settings"
            onClicked: tab.links.openAccessibilitySettings()
        }
    }
}
