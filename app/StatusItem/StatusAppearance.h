#pragma once

#include "Services/SetupPhase.h"

#include <QString>

// What the tray shows for a situation: the symbol's name (also its bundled icon's file name),
// the text read out for it, and whether it is drawn red.
struct StatusSymbol {
    QString name;
    QString accessibilityDescription;
    bool red = false;

    friend bool operator==(const StatusSymbol&, const StatusSymbol&) = default;
};

StatusSymbol statusSymbol(const SetupPhase& phase, bool isRecording);

// The first, disabled menu item: where the speech model's setup stands.
QString statusMenuTitle(const SetupPhase& phase, double initializationProgress);

// The record item: what choosing it does now.
QString recordMenuTitle(bool isRecording);
