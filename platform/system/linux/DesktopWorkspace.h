/*
 * Declares the Workspace that uses Qt desktop services and detached processes.
 */
#pragma once

#include "system/Workspace.h"

class DesktopWorkspace : public Workspace {
public:
    bool openUrl(const QUrl& url) override;
    void openNewInstance(std::function<void(bool started)> completion) override;
    bool openAccessibilitySettings() override;
    void terminate() override;
};
