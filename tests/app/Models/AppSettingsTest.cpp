/*
 * Exercises the shared AppSettings store against its real settings file. A probe executable reads
 * and writes the same store from another process: "get" prints one key=value line per setting and
 * "set" writes one key. The tests cover defaults on a fresh file without writing them back, and
 * values read back across processes. They also check that wrongly typed entries read as defaults
 * and that unknown live-mode strings read as preview but stay stored. The rest cover unclamped
 * values, the hotkey text's modifier order, a change signal on every set, and LiveMode's raw
 * values and texts.
 */
#include "Models/AppSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <gtest/gtest.h>

namespace {

QString settingsFilePath()
{
    // This must name the file QSettings uses for organization and application "Murlo", or the raw
    // writes below would miss the store.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/Murlo/Murlo.conf";
}

// Replaces the settings file with raw INI text, as a user editing it by hand would.
void writeSettingsFile(const QByteArray& ini)
{
    // Clears the store through QSettings, then truncates the file and writes it again with exactly
    // the given text.
    QSettings(QSettings::NativeFormat, QSettings::UserScope, "Murlo", "Murlo").clear();
    QDir().mkpath(QFileInfo(settingsFilePath()).path());
    QFile file(settingsFilePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Keys given to the helper sit under the [General] group, where QSettings keeps keys that
    // belong to no group.
    file.write("[General]\n" + ini);
}

QByteArray settingsFileText()
{
    QFile file(settingsFilePath());
    // A missing or unreadable file reads as empty.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs the probe at PROBE_PATH, waits up to 10 s, and shows its standard error if the exit code is
// not 0; returns its standard output.
QString runProbe(const QStringList& arguments)
{
    QProcess probe;
    probe.start(PROBE_PATH, arguments);
    EXPECT_TRUE(probe.waitForFinished(10000));
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
    return QString::fromUtf8(probe.readAllStandardOutput());
}

class AppSettingsTest : public testing::Test {
protected:
    // Each test starts from a file holding only the group header.
    void SetUp() override { writeSettingsFile({}); }

    void expectEveryDefault()
    {
        // Key code 49 with modifiers 768 (0x0300) is the hotkey the description table below
        // renders as "Ctrl+Shift+Space".
        EXPECT_EQ(settings.hotkeyKeyCode(), 49);
        EXPECT_EQ(settings.hotkeyModifiers(), 768);
        EXPECT_TRUE(settings.usePushToTalk());
        EXPECT_EQ(settings.whisperModel(), "base.en");
        EXPECT_EQ(settings.language(), "en");
        EXPECT_TRUE(settings.showFloatingIndicator());
        EXPECT_TRUE(settings.playSoundOnComplete());
        EXPECT_EQ(settings.liveMode(), LiveMode::preview);
        EXPECT_EQ(settings.liveTranscriptionInterval(), 3.0);
        EXPECT_FALSE(settings.debugMode());
        EXPECT_EQ(settings.inputGain(), 1.0);
        EXPECT_EQ(settings.hotkeyDescription(), "Ctrl+Shift+Space");
    }

    // The store is a process-wide singleton, so tests stay apart only through SetUp's file reset.
    AppSettings& settings = AppSettings::shared();
};

TEST_F(AppSettingsTest, FreshStoreReadsEveryDefault)
{
    expectEveryDefault();
    // Reading every default must leave the file as SetUp wrote it.
    EXPECT_EQ(settingsFileText().trimmed(), "[General]") << "reading must not write defaults back";
}

TEST_F(AppSettingsTest, ValuesWrittenInThisProcessAreReadInAnother)
{
    settings.setHotkeyKeyCode(36);
    // 0x1800 is 6144 in the probe's output: Alt (0x0800) and Super (0x1000) in the table below, so
    // with key code 36 it reads "Alt+Super+Return".
    settings.setHotkeyModifiers(0x1800);
    settings.setUsePushToTalk(false);
    settings.setWhisperModel("small, v2");  // a comma must not turn into a list on disk
    settings.setLanguage("de");
    settings.setShowFloatingIndicator(false);
    settings.setPlaySoundOnComplete(false);
    settings.setLiveMode(LiveMode::liveTyping);
    settings.setLiveTranscriptionInterval(2.5);
    settings.setDebugMode(true);
    settings.setInputGain(7.5);

    // The probe runs in its own process, so it sees only what reached the file.
    const QStringList lines = runProbe({"get"}).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(lines, (QStringList{
                         "hotkeyKeyCode=36",
                         "hotkeyModifiers=6144",
                         "usePushToTalk=false",
                         "whisperModel=small, v2",
                         "language=de",
                         "showFloatingIndicator=false",
                         "playSoundOnComplete=false",
                         "liveModeRawValue=liveTyping",
                         "liveTranscriptionInterval=2.5",
                         "debugMode=true",
                         "inputGain=7.5",
                         "hotkeyDescription=Alt+Super+Return",
                     }));
}

TEST_F(AppSettingsTest, ValuesWrittenInAnotherProcessAreReadHere)
{
    // Each probe run writes one key and exits before the next starts.
    runProbe({"set", "inputGain", "12.5"});
    runProbe({"set", "usePushToTalk", "false"});
    runProbe({"set", "whisperModel", "large-v3-turbo"});
    EXPECT_EQ(settings.inputGain(), 12.5);
    EXPECT_FALSE(settings.usePushToTalk());
    EXPECT_EQ(settings.whisperModel(), "large-v3-turbo");
}

TEST_F(AppSettingsTest, UnknownLiveModeStringsReadAsPreviewAndStayStored)
{
    // Each string differs from a raw value by case, spacing or emptiness, and none matches.
    for (const QByteArray stored : {"LiveTyping", "", "preview ", "OFF", "live typing"}) {
        SCOPED_TRACE(stored.toStdString());
        writeSettingsFile("liveTranscriptionMode=\"" + stored + "\"\n");
        EXPECT_EQ(settings.liveMode(), LiveMode::preview);
        // Reading the unknown value must not rewrite what is stored.
        EXPECT_TRUE(settingsFileText().contains("liveTranscriptionMode=\"" + stored + "\""));
    }
    settings.setLiveMode(LiveMode::liveTyping);
    // A known raw value is written unquoted.
    EXPECT_TRUE(settingsFileText().contains("liveTranscriptionMode=liveTyping")) << settingsFileText().toStdString();
    EXPECT_EQ(settings.liveMode(), LiveMode::liveTyping);
}

TEST_F(AppSettingsTest, WrongTypedValuesReadAsDefaults)
{
    // Every key holds a value of the wrong type, so each reading must fall back on its own.
    writeSettingsFile("hotkeyKeyCode=space\n"
                      "hotkeyModifiers=12.5\n"
                      "usePushToTalk=maybe\n"
                      "whisperModel=tiny, small\n"  // unquoted comma: a list, not a string
                      "language=@ByteArray(de)\n"
                      "showFloatingIndicator=1\n"
                      "playSoundOnComplete=\n"
                      "liveTranscriptionMode=@Variant(\\0\\0\\0\\x7f)\n"
                      "liveTranscriptionInterval=often\n"
                      "debugMode=yes\n"
                      "inputGain=@Size(1 2)\n");
    expectEveryDefault();
}

TEST_F(AppSettingsTest, StoreKeepsValuesUnclamped)
{
    // A negative gain, a zero interval and the lowest key code all come back as stored.
    settings.setInputGain(-3.0);
    settings.setLiveTranscriptionInterval(0.0);
    settings.setHotkeyKeyCode(std::numeric_limits<qint64>::min());
    EXPECT_EQ(settings.inputGain(), -3.0);
    EXPECT_EQ(settings.liveTranscriptionInterval(), 0.0);
    EXPECT_EQ(settings.hotkeyKeyCode(), std::numeric_limits<qint64>::min());
}

TEST_F(AppSettingsTest, HotkeyDescriptionFollowsFixedModifierOrder)
{
    const struct {
        qint64 modifiers;
        qint64 keyCode;
        const char* expected;
    } cases[] = {
        {0x0300, 49, "Ctrl+Shift+Space"},
        {0x1B00, 49, "Ctrl+Shift+Alt+Super+Space"},
        {0x1100, 36, "Ctrl+Super+Return"},
        {0x0400, 49, "Space"},
        {0x00FF | 0x4000, 49, "Space"},
        {0, 36, "Return"},
        {4096, 5, "Super+G"},
        {0, 10, "Key(10)"},
        {0x0800, -1, "Alt+Key(-1)"},
        {0, 9223372036854775807LL, "Key(9223372036854775807)"},
    };
    // Ctrl (0x0100), Shift (0x0200), Alt (0x0800) and Super (0x1000) always appear in that order.
    // 0x0400, the low byte and 0x4000 add nothing. Key codes 49, 36 and 5 read as Space, Return
    // and G; any other code reads as Key and the number.
    for (const auto& c : cases) {
        settings.setHotkeyModifiers(c.modifiers);
        settings.setHotkeyKeyCode(c.keyCode);
        EXPECT_EQ(settings.hotkeyDescription(), QString::fromUtf8(c.expected))
            << std::hex << c.modifiers << std::dec << " " << c.keyCode;
    }
}

TEST_F(AppSettingsTest, EverySetterNotifiesEvenWhenUnchanged)
{
    QSignalSpy gain(&settings, &AppSettings::inputGainChanged);
    QSignalSpy mode(&settings, &AppSettings::liveModeChanged);
    QSignalSpy description(&settings, &AppSettings::hotkeyDescriptionChanged);
    // Two sets with the same value give two signals.
    settings.setInputGain(1.0);
    settings.setInputGain(1.0);
    settings.setLiveMode(LiveMode::preview);
    // Changing the key code also notifies the description, which derives from it.
    settings.setHotkeyKeyCode(49);
    EXPECT_EQ(gain.count(), 2);
    EXPECT_EQ(mode.count(), 1);
    EXPECT_EQ(description.count(), 1);
}

TEST(LiveModeTest, RawValuesAndTexts)
{
    QStringList raw;
    // allCases lists off, preview and liveTyping in that order, and each round-trips through its
    // raw value.
    for (LiveMode mode : LiveMode::allCases()) {
        raw << mode.rawValue();
        EXPECT_EQ(mode.id(), mode.rawValue());
        EXPECT_EQ(LiveMode::fromRawValue(mode.rawValue()), mode);
        // Titles and explanations use the ASCII apostrophe, never U+2019.
        EXPECT_FALSE(mode.title().contains(QChar(0x2019)) || mode.explanation().contains(QChar(0x2019)))
            << "apostrophes are ASCII";
    }
    EXPECT_EQ(raw, (QStringList{"off", "preview", "liveTyping"}));
    EXPECT_EQ(LiveMode(LiveMode::off).title(), "Off — insert when I stop");
    EXPECT_EQ(LiveMode(LiveMode::preview).title(), "Live preview — caption while speaking (recommended)");
    EXPECT_EQ(LiveMode(LiveMode::liveTyping).title(), "Live typing — type as I speak");
    EXPECT_TRUE(LiveMode(LiveMode::preview).explanation().endsWith("Recommended — no flicker."));
    EXPECT_TRUE(LiveMode(LiveMode::liveTyping).explanation().contains("it's much smoother"));
    // fromRawValue matches exactly: case, spaces and the empty string all fail.
    for (const char* other : {"Off", "livetyping", " preview", ""})
        EXPECT_EQ(LiveMode::fromRawValue(other), std::nullopt) << other;
    // A mode hashes as its raw string does.
    EXPECT_EQ(qHash(LiveMode(LiveMode::off)), qHash(QStringLiteral("off")));
}

}  // namespace
