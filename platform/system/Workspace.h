#pragma once

#include <QUrl>

#include <functional>

class Workspace {
public:
    virtual ~Workspace() = default;
    virtual bool openUrl(const QUrl& url) = 0;
    // Starts another instance of this program; `completion` runs once, with whether it started.
    virtual void openNewInstance(std::function<void(bool started)> completion) = 0;
    // The desktop's accessibility settings; false when this desktop has none we know of.
    virtual bool openAccessibilitySettings() = 0;
    // Orderly end of this process's event loop.
    virtual void terminate() = 0;
};
