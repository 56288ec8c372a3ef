#pragma once

// Murlo as a user runs it: the real binary with a private home on the desktop rig, the audio rig's
// virtual microphone as the default source, and the local hub serving a synthetic model under the
// name "tiny.en".
#include "support/DesktopRig.h"
#include "support/FakeHub.h"
#include "support/MurloProcess.h"
#include "support/PulseAudioRig.h"

#include <QDir>
#include <QImage>
#include <QRect>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

class MurloFixture : public testing::Test {
protected:
    static const QString speech;
    static const QString finalLine;

    void SetUp() override;
    void TearDown() override;

    // Starts murlo and waits until its model is downloaded and loaded.
    void launch();
    // Speech into the microphone while the hotkey is held; the final text of that dictation.
    QString dictateWithHotkey();
    // The text of the first "✅ Final transcription" line from line `from` on.
    QString finalTextFrom(qsizetype from);
    void holdHotkey();
    void releaseHotkey();
    void click(const QRect& rect, int button);
    // The tray's one icon once the host has drawn it, with that screenshot kept under `name`.
    std::optional<QRect> drawnTrayIcon(const QString& name);
    // For a person to look at: kept in MURLO_KEEP_SCREENSHOTS when set, else removed with the home.
    QImage screenshot(const QString& name);

    DesktopRig& rig = desktopRig();
    QTemporaryDir served;
    FakeHub hub{served.path()};
    PulseAudioRig microphone{48000, 1};
    QTemporaryDir screenshots{QDir::homePath() + QStringLiteral("/screenshots-XXXXXX")};
    MurloProcess murlo;
};
