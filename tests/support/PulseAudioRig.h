#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A private PulseAudio daemon whose default source is a virtual microphone: what is played into
// the sink "vmic_feed" comes out of the source "vmic". It lives in its own runtime folder and
// process group, is stopped by its group (and dies with the test), and this process is pointed at
// it through PULSE_SERVER, so the user's sound server is never touched.
class PulseAudioRig {
public:
    PulseAudioRig(int sampleRate, int channelCount);
    ~PulseAudioRig();

    // Empty when the daemon runs and answers; otherwise what went wrong.
    QString start();
    // Kills the daemon at once, as a crash would.
    void kill();
    // Plays a sound file into the virtual microphone; returns once it has been played.
    bool play(const QString& soundFile);

    // Points this process at a server socket that does not exist.
    static void pointAtMissingServer(const QTemporaryDir& folder);

private:
    QProcessEnvironment clientEnvironment() const;
    QString socketPath() const { return m_folder.filePath(QStringLiteral("native")); }

    int m_sampleRate;
    int m_channelCount;
    QTemporaryDir m_folder;
    QProcess m_daemon;
};
