#pragma once

#include "platform/system/AccessibilityTrust.h"
#include "platform/system/CaptureAuthorization.h"
#include "platform/system/Workspace.h"

#include <QStringList>

#include <vector>

// Permissions and workspace whose answers the test sets and whose requests it reads back.
struct FakeAccessibilityTrust : AccessibilityTrust {
    bool isTrusted() override
    {
        ++queries;
        return trusted;
    }
    void requestTrust() override { ++requests; }

    bool trusted = false;
    int queries = 0;
    int requests = 0;
};

struct FakeCaptureAuthorization : CaptureAuthorization {
    CaptureAuthorizationStatus status() override { return current; }
    void requestAccess(std::function<void(bool granted)> completion) override { completions.push_back(std::move(completion)); }

    CaptureAuthorizationStatus current = CaptureAuthorizationStatus::notDetermined;
    std::vector<std::function<void(bool)>> completions;  // the test answers them
};

struct FakeWorkspace : Workspace {
    bool openUrl(const QUrl& url) override
    {
        calls << QStringLiteral("openUrl ") + url.toString();
        return true;
    }
    void openNewInstance(std::function<void(bool started)> completion) override
    {
        calls << QStringLiteral("openNewInstance");
        if (whenOpeningNewInstance)
            whenOpeningNewInstance();
        completion(instanceStarts);
    }
    bool openAccessibilitySettings() override
    {
        calls << QStringLiteral("openAccessibilitySettings");
        return true;
    }
    void terminate() override { calls << QStringLiteral("terminate"); }

    bool instanceStarts = true;
    std::function<void()> whenOpeningNewInstance;  // sees the state the new instance would meet
    QStringList calls;
};
