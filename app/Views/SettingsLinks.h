#pragma once

#include <QObject>

class Workspace;

// The places the settings window opens: the debug recordings' folder and the desktop's
// accessibility settings.
class SettingsLinks : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString debugFolder READ debugFolder CONSTANT)

public:
    explicit SettingsLinks(Workspace& workspace, QObject* parent = nullptr);

    // The folder as the user knows it: "~/Desktop/murlo-debug".
    QString debugFolder() const;

    // Creates the folder if need be (a failure is not reported) and opens it.
    Q_INVOKABLE void openDebugFolder();
    Q_INVOKABLE void openAccessibilitySettings();

private:
    Workspace& m_workspace;
};
