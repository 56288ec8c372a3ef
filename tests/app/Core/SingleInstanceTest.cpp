/*
 * Checks SingleInstance, which holds a lock file in a given folder so that only one instance
 * claims it at a time. An instance that fails to claim can ask the holder, which emits
 * showSetupRequested, to show its setup window. release gives the claim up, and a lock left by a
 * process that died does not block a new claim.
 */
#include "Core/SingleInstance.h"

#include <QFile>
#include <QHostInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

TEST(SingleInstanceTest, SecondInstanceAsksTheFirstForItsSetupWindowUntilTheFirstLetsGo)
{
    QTemporaryDir folder;
    SingleInstance first(folder.path());
    SingleInstance second(folder.path());
    // With no holder there is nobody to answer, so the request fails.
    EXPECT_FALSE(second.askRunningInstanceToShowSetup());  // nobody runs yet

    ASSERT_TRUE(first.claim());
    EXPECT_FALSE(second.claim());
    QSignalSpy shown(&first, &SingleInstance::showSetupRequested);
    EXPECT_TRUE(second.askRunningInstanceToShowSetup());
    // The signal arrives asynchronously, so the test waits for it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown.count() == 1; }, 5000));

    first.release();  // as before a restart
    EXPECT_TRUE(second.claim());
}

TEST(SingleInstanceTest, LockLeftByAProcessThatDiedDoesNotKeepMurloFromStarting)
{
    QTemporaryDir folder;
    QFile stale(folder.filePath("murlo.lock"));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    // QLockFile's own format: process id, application name, host name.
    stale.write("2147483646\n" + QCoreApplication::applicationName().toUtf8() + "\n"
                + QHostInfo::localHostName().toUtf8() + "\n");
    stale.close();

    // The lock names this application and this host, so the claim can only succeed by judging its
    // process to be gone.
    SingleInstance instance(folder.path());
    EXPECT_TRUE(instance.claim());
}

}  // namespace
