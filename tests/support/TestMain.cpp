/*
 * Points every user folder at a fresh temporary one before the Qt application exists, so Qt reads
 * only those; exits with 2 when that fails.
 */
#include "support/PrivateUserFolders.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

int main(int argc, char* argv[])
{
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/murlo-test-XXXXXX"));
    if (!home.isValid() || !usePrivateUserFolders(home.path()))
        return 2;

    QCoreApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
