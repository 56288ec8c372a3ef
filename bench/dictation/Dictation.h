#pragma once

#include <QString>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

class DesktopRig;
class HotkeyKeys;
class MurloProcess;
class PulseAudioRig;

// What one dictation took, measured from the moment Space's key-up was sent.
struct DictationTiming {
    QString failure;              // empty when the dictation ran to its end
    QString finalText;            // of the "✅ Final transcription" line
    bool textArrived = false;     // the target reported exactly that text, and kept it
    double releaseToTextMs = -1;  // until the target reported the whole final text
    double engineMs = -1;         // mel + encode + decode of the final recording, from the engine's log line
    double engineWallMs = -1;     // from murlo's "Starting transcription" line to the engine's line
    // Arrival of murlo's log lines after the release, to show where the time goes.
    std::vector<std::pair<QString, double>> steps;
    // The live pass that was running when murlo handled the release (its snapshot), and whether
    // its result ever came.
    std::optional<QString> livePassInFlight;
    bool livePassFinished = false;
};

struct DictationRigs {
    DesktopRig& desktop;
    MurloProcess& murlo;
    PulseAudioRig& microphone;
    HotkeyKeys& keys;
    QString speech;  // played into the microphone while the hotkey is held
};

// Holds the hotkey while the speech plays and `holdAfter` longer, lets go (with `duringLivePass`,
// only while a live pass is running) and waits for the final text in the target app, which it
// empties first.
DictationTiming dictate(const DictationRigs& rigs, std::chrono::milliseconds holdAfter, bool duringLivePass);
