// The Debian package as a user gets it: made by cpack from this build tree, unpacked into a
// scratch folder with dpkg -x (never installed on this system), then its files, its metadata and
// its Depends checked, and its murlo started on the desktop rig.
#include "support/DesktopRig.h"
#include "support/MurloProcess.h"
#include "support/QtPrinters.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// Runs a program to its end in a process group of its own (cpack starts more); its standard
// output when it exits 0, else none, with what it printed added to the test's failure.
std::optional<QString> run(const QString& program, const QStringList& arguments, const QString& folder = {})
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setChildProcessModifier([] {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
    process.start(program, arguments);
    if (!process.waitForFinished(180000)) {
        if (process.processId() > 0)
            ::kill(-pid_t(process.processId()), SIGKILL);
        process.waitForFinished();
    }
    const QString output = QString::fromUtf8(process.readAllStandardOutput());
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return output;
    ADD_FAILURE() << (program + QLatin1Char(' ') + arguments.join(QLatin1Char(' '))).toStdString() << " failed:\n"
                  << output.toStdString() << process.readAllStandardError().toStdString();
    return std::nullopt;
}

// The clauses of a Debian dependency field ("a (>= 1), b | c").
QStringList clauses(const QString& field)
{
    return field.trimmed().split(QRegularExpression(QStringLiteral("\\s*,\\s*")), Qt::SkipEmptyParts);
}

const QString kAppId = QStringLiteral("org.example.Murlo");
const QList<int> kIconSizes{16, 22, 24, 32, 48, 64, 128, 256};

class DebianPackage : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        scratch = new QTemporaryDir(QStringLiteral(SCRATCH_PARENT "/scratch-XXXXXX"));
        if (!run(QStringLiteral(CPACK_COMMAND),
                 {"-G", "DEB", "--config", QStringLiteral(CPACK_CONFIG), "-B", scratch->path()}))
            return;
        const QStringList debs = QDir(scratch->path()).entryList({QStringLiteral("murlo_*.deb")});
        if (debs.size() != 1)
            return;
        const QString file = scratch->filePath(debs.first());
        if (run(QStringLiteral("dpkg"), {"-x", file, scratch->filePath(QStringLiteral("root"))}))
            deb = file;
    }

    static void TearDownTestSuite()
    {
        delete scratch;
        scratch = nullptr;
    }

    void SetUp() override { ASSERT_FALSE(deb.isEmpty()) << "cpack made no package"; }

    static QString installed(const QString& path) { return scratch->filePath(QStringLiteral("root/") + path); }

    static inline QTemporaryDir* scratch = nullptr;
    static inline QString deb;
};

TEST_F(DebianPackage, PutsEachFileWhereTheFreedesktopStandardsLookAndNothingElse)
{
    QStringList expected{
        QStringLiteral("usr/bin/murlo"),
        QStringLiteral("usr/bin/murlo-transcribe"),
        QStringLiteral("usr/share/applications/%1.desktop").arg(kAppId),
        QStringLiteral("usr/share/metainfo/%1.metainfo.xml").arg(kAppId),
        QStringLiteral("usr/share/icons/hicolor/scalable/apps/%1.svg").arg(kAppId),
    };
    for (const int size : kIconSizes)
        expected << QStringLiteral("usr/share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(kAppId);
    expected.sort();

    QStringList files;
    const QDir root(installed({}));
    for (QDirIterator it(root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();)
        files << root.relativeFilePath(it.next());
    files.sort();
    EXPECT_EQ(files, expected);

    EXPECT_TRUE(QFileInfo(installed(QStringLiteral("usr/bin/murlo"))).isExecutable());
    for (const int size : kIconSizes) {
        const QImage icon(installed(QStringLiteral("usr/share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(kAppId)));
        EXPECT_EQ(icon.size(), QSize(size, size));
    }
}

TEST_F(DebianPackage, MenuEntryAndMetainfoPassTheirValidators)
{
    // Hints and warnings fail too: desktop-file-validate prints them but exits 0.
    EXPECT_EQ(run(QStringLiteral("desktop-file-validate"),
                  {installed(QStringLiteral("usr/share/applications/%1.desktop").arg(kAppId))})
                  .value_or(QStringLiteral("(failed)")),
              QString());
    EXPECT_TRUE(
        run(QStringLiteral("appstreamcli"),
            {"validate", "--no-net", installed(QStringLiteral("usr/share/metainfo/%1.metainfo.xml").arg(kAppId))}));
    // The metainfo with the menu entry it names, as software centres read the installed tree.
    EXPECT_TRUE(run(QStringLiteral("appstreamcli"), {"validate-tree", "--no-net", installed({})}));
}

TEST_F(DebianPackage, DependsCoverTheLinkedLibrariesAndThisSystemHasThemAll)
{
    const std::optional<QString> depends = run(QStringLiteral("dpkg-deb"), {"--field", deb, "Depends"});
    ASSERT_TRUE(depends);

    // dpkg-shlibdeps wants a debian/control, even an empty one.
    const QString folder = scratch->filePath(QStringLiteral("shlibdeps"));
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/debian")));
    QFile control(folder + QStringLiteral("/debian/control"));
    ASSERT_TRUE(control.open(QIODevice::WriteOnly));
    control.close();
    const std::optional<QString> found = run(QStringLiteral("dpkg-shlibdeps"),
                                             {"-O", "-e" + installed(QStringLiteral("usr/bin/murlo")),
                                              "-e" + installed(QStringLiteral("usr/bin/murlo-transcribe"))},
                                             folder);
    ASSERT_TRUE(found);
    const QString prefix = QStringLiteral("shlibs:Depends=");
    ASSERT_TRUE(found->startsWith(prefix)) << found->toStdString();
    const QStringList declared = clauses(*depends);
    const QStringList linked = clauses(found->mid(prefix.size()));
    EXPECT_FALSE(linked.isEmpty());
    QStringList missing;
    for (const QString& clause : linked) {
        if (!declared.contains(clause))
            missing << clause;
    }
    EXPECT_EQ(missing, QStringList()) << "Depends: " << depends->toStdString();

    // Every clause names a package (and version) installed here: a misspelt name would make the
    // package uninstallable. dpkg-checkbuilddeps checks any dependency line against dpkg's database.
    EXPECT_TRUE(run(QStringLiteral("dpkg-checkbuilddeps"),
                    {"-I", "-d", depends->trimmed(), "-c", "", QStringLiteral("debian/control")}, folder));
}

// Something is painted in `rect` of the screen: not all of it has the colour of its corner.
bool isDrawn(const QImage& screen, const QRect& rect)
{
    const QColor corner = screen.pixelColor(rect.topLeft());
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            if (screen.pixelColor(x, y) != corner)
                return true;
        }
    }
    return false;
}

TEST_F(DebianPackage, InstalledMurloShowsItsTrayIconAndEndsOnSigterm)
{
    DesktopRig& rig = desktopRig();
    rig.startTrayHost(TrayHost::xembed);
    // Hermetic: a model hub that refuses, no sound server (and none spawned by libpulse).
    qputenv("HF_ENDPOINT", "http://127.0.0.1:9");
    qputenv("PULSE_SERVER",
            QFile::encodeName(QStringLiteral("unix:") + QDir::homePath() + QStringLiteral("/no-server")));

    MurloProcess murlo(installed(QStringLiteral("usr/bin/murlo")));
    murlo.start();
    const QString shot = QDir::homePath() + QStringLiteral("/tray.png");
    const bool shown = QTest::qWaitFor(
        [&] {
            const QList<QRect> icons = rig.trayIconRects();
            return icons.size() == 1 && rig.screenshot(shot) && isDrawn(QImage(shot), icons.first());
        },
        30000);
    EXPECT_TRUE(shown) << murlo.lines().join(QLatin1Char('\n')).toStdString();

    murlo.sendSignal(SIGTERM);
    EXPECT_EQ(murlo.waitForExit(), 0);
    rig.stopTrayHost();
}

}  // namespace
