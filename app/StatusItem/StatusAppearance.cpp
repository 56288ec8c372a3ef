/*
 * Maps the setup phase and recording state to the status item's symbol name, label and menu
 * titles.
 */
#include "StatusAppearance.h"

#include <algorithm>
#include <cmath>

StatusSymbol statusSymbol(const SetupPhase& phase, bool isRecording)
{
    // Recording overrides every phase and is the only case here that sets the third field.
    if (isRecording)
        return {QStringLiteral("mic.circle.fill"), QStringLiteral("Recording"), true};
    switch (phase.value()) {
    case SetupPhase::idle:
    case SetupPhase::downloading:
    case SetupPhase::loading: return {QStringLiteral("arrow.down.circle"), QStringLiteral("Setting up…")};
    case SetupPhase::ready: return {QStringLiteral("mic.fill"), QStringLiteral("Murlo")};
    case SetupPhase::failed: return {QStringLiteral("exclamationmark.triangle"), QStringLiteral("Setup failed")};
    }
    // Reached only with a value outside the enum, which is shown like ready.
    return {QStringLiteral("mic.fill"), QStringLiteral("Murlo")};
}

QString statusMenuTitle(const SetupPhase& phase, double initializationProgress)
{
    switch (phase.value()) {
    case SetupPhase::idle: return QStringLiteral("Preparing…");
    case SetupPhase::downloading: {
        // A NaN or infinite progress shows 0; others are clamped to 0 through 1 and truncated, so
        // 0.456 shows 45% and 1.2 shows 100%.
        const double fraction =
            std::isfinite(initializationProgress) ? std::clamp(initializationProgress, 0.0, 1.0) : 0.0;
        return QStringLiteral("⬇︎ Downloading model… %1%").arg(qint64(std::trunc(fraction * 100.0)));
    }
    case SetupPhase::loading: return QStringLiteral("⚙︎ Loading model…");
    case SetupPhase::ready: return QStringLiteral("● Ready");
    // A failed phase shows its own message after the warning sign.
    case SetupPhase::failed: return QStringLiteral("⚠︎ ") + phase.message();
    }
    return QStringLiteral("Preparing…");
}

QString recordMenuTitle(bool isRecording)
{
    return isRecording ? QStringLiteral("Stop Recording") : QStringLiteral("Start Recording");
}
