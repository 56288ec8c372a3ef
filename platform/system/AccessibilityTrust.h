#pragma once

class AccessibilityTrust {
public:
    virtual ~AccessibilityTrust() = default;
    // Whether this process may read other applications' text and post key events, read afresh.
    virtual bool isTrusted() = 0;
    // Asks the desktop to make it so; the answer shows in a later isTrusted().
    virtual void requestTrust() = 0;
};
