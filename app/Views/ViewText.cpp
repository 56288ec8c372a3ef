/*
 * Computes the views' derived texts for QML: the caption is cut by user-perceived characters
 * (grapheme clusters), not by UTF-16 units, while model names, model rows and live-mode labels
 * come straight from ModelCatalogue and LiveMode.
 */
#include "ViewText.h"

#include "Models/LiveMode.h"
#include "Services/ModelCatalogue.h"

#include <QTextBoundaryFinder>

namespace {

// Kept characters plus the three dots of the prefix make exactly the 80-character limit.
constexpr qsizetype kCaptionCharacters = 80;
constexpr qsizetype kKeptCharacters = 77;

}  // namespace

QString ViewText::truncatedTranscript(const QString& transcript)
{
    QList<qsizetype> boundaries;  // where each character starts
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, transcript);
    // The last boundary sits at transcript.size() and starts no character, so the loop stops
    // before recording it; an empty transcript gives no boundaries and comes back unchanged.
    for (qsizetype start = finder.position(); start >= 0 && start < transcript.size(); start = finder.toNextBoundary())
        boundaries << start;
    if (boundaries.size() <= kCaptionCharacters)
        return transcript;
    // For 100 characters, boundaries.at(23) starts the 24th, so the last 77 are kept: 3 + 77 = 80.
    return QStringLiteral("...") + transcript.mid(boundaries.at(boundaries.size() - kKeptCharacters));
}

QString ViewText::modelDisplayName(const QString& model)
{
    return ModelCatalogue::displayName(model);
}

QVariantMap ViewText::modelInfo(const QString& model)
{
    const std::optional<ModelCatalogue::InfoRow> row = ModelCatalogue::infoRow(model);
    if (!row)
        return {};
    return {{QStringLiteral("sizeLabel"), row->sizeLabel},
            {QStringLiteral("speedWord"), row->speedWord},
            {QStringLiteral("description"), row->description}};
}

QStringList ViewText::availableModels()
{
    return ModelCatalogue::availableModels();
}

QString ViewText::liveModeExplanation(const QString& rawValue)
{
    // An unknown or empty raw value reads as the preview mode.
    return LiveMode::fromRawValue(rawValue).value_or(LiveMode::preview).explanation();
}

QVariantList ViewText::liveModes()
{
    QVariantList modes;
    for (const LiveMode& mode : LiveMode::allCases())
        modes << QVariantMap{{QStringLiteral("rawValue"), mode.rawValue()}, {QStringLiteral("title"), mode.title()}};
    return modes;
}
