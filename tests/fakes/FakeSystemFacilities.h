#pragma once

#include "system/AccessibilityTrust.h"
#include "system/CaptureAuthorization.h"
#include "system/Workspace.h"

#include <QStringList>

#include <atomic>
#include <chrono>
#include <thread>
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

// Asked on a worker thread. While `hung`, it waits like a sound server that does not answer,
// until the test lets go (or 5 s have passed).
struct FakeCaptureAuthorization : CaptureAuthorization {
    CaptureAuthorizationStatus status() override
    {
        ++asked;
        for (int waited = 0; hung && waited < 5000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        answeredWhileHung = hung.load();
        return current;
    }
    void requestAccess(std::function<void(bool granted)> completion) override
    {
        completions.push_back(std::move(completion));
    }

    std::atomic<CaptureAuthorizationStatus> current = CaptureAuthorizationStatus::notDetermined;
    std::atomic<bool> hung = false;
    std::atomic<bool> answeredWhileHung = false;
    std::atomic<int> asked = 0;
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
        return hasAccessibilitySettings;
    }
    void terminate() override { calls << QStringLiteral("terminate"); }

    bool instanceStarts = true;
    bool hasAccessibilitySettings = true;
    std::function<void()> whenOpeningNewInstance;  // sees the state the new instance would meet
    QStringList calls;
};
