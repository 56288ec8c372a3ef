import QtQuick
import QtQuick.Controls

// The background of a Murlo window. Its controls take the application's palette, as the views'
// own texts do: Qt Quick's Fusion style would otherwise keep its built-in light palette.
Pane {
    SystemPalette { id: active; colorGroup: SystemPalette.Active }
    SystemPalette { id: disabled; colorGroup: SystemPalette.Disabled }

    palette.window: active.window
    palette.windowText: active.windowText
    palette.base: active.base
    palette.alternateBase: active.alternateBase
    palette.text: active.text
    palette.button: active.button
    palette.buttonText: active.buttonText
    palette.highlight: active.highlight
    palette.highlightedText: active.highlightedText
    palette.light: active.light
    palette.midlight: active.midlight
    palette.mid: active.mid
    palette.dark: active.dark
    palette.shadow: active.shadow
    palette.placeholderText: active.placeholderText
    palette.disabled.windowText: disabled.windowText
    palette.disabled.text: disabled.text
    palette.disabled.buttonText: disabled.buttonText
    palette.disabled.button: disabled.button
    palette.disabled.base: disabled.base
}
