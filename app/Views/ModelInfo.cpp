/*
 * Turns a model name into the texts the settings window shows. One is a picker line built from a
 * fixed prefix, the service's size label and, for one model, a recommendation mark. The other is a
 * row of size, speed word and description. Both tables hold the same ten model names and match
 * them exactly, so "large-v3-turbo" never falls back to "large-v3". Any other name gives the name
 * itself as its picker line and no row.
 */
#include "ModelInfo.h"

#include "Services/TranscriptionService.h"

#include <QHash>
#include <utility>

namespace SettingsView {

QString modelDisplayName(const QString& model)
{
    static const QHash<QString, QString> prefixes = {
        {QStringLiteral("tiny.en"), QStringLiteral("Tiny (English) — ")},
        {QStringLiteral("tiny"), QStringLiteral("Tiny (Multilingual) — ")},
        {QStringLiteral("base.en"), QStringLiteral("Base (English) — ")},
        {QStringLiteral("base"), QStringLiteral("Base (Multilingual) — ")},
        {QStringLiteral("small.en"), QStringLiteral("Small (English) — ")},
        {QStringLiteral("small"), QStringLiteral("Small (Multilingual) — ")},
        {QStringLiteral("medium.en"), QStringLiteral("Medium (English) — ")},
        {QStringLiteral("medium"), QStringLiteral("Medium (Multilingual) — ")},
        {QStringLiteral("large-v3"), QStringLiteral("Large V3 — ")},
        {QStringLiteral("large-v3-turbo"), QStringLiteral("Large V3 Turbo — ")},
    };
    const auto prefix = prefixes.constFind(model);
    // A name outside the table is shown as given, with no size label.
    if (prefix == prefixes.constEnd())
        return model;
    const QString size = TranscriptionService::sizeLabel(model);
    // Only base.en is marked: "base.en" becomes "Base (English) — " + its size label + " ·
    // Recommended", while "base" gets no mark.
    const QString recommended = model == QLatin1String("base.en") ? QStringLiteral(" · Recommended") : QString();
    return *prefix + size + recommended;
}

InfoRow infoRow(const QString& sizeLabel, const QString& speedWord, const QString& description)
{
    return InfoRow{sizeLabel, speedWord, description};
}

std::optional<InfoRow> modelInfo(const QString& model)
{
    static const QHash<QString, std::pair<QString, QString>> rows = {
        {QStringLiteral("tiny.en"), {QStringLiteral("Fastest"), QStringLiteral("Good for quick notes")}},
        {QStringLiteral("tiny"), {QStringLiteral("Fastest"), QStringLiteral("Good for quick notes")}},
        {QStringLiteral("base.en"), {QStringLiteral("Fast"), QStringLiteral("Recommended for everyday use")}},
        {QStringLiteral("base"), {QStringLiteral("Fast"), QStringLiteral("Recommended for everyday use")}},
        {QStringLiteral("small.en"), {QStringLiteral("Medium"), QStringLiteral("Great accuracy")}},
        {QStringLiteral("small"), {QStringLiteral("Medium"), QStringLiteral("Great accuracy")}},
        {QStringLiteral("medium.en"), {QStringLiteral("Slower"), QStringLiteral("Very accurate · large download")}},
        {QStringLiteral("medium"), {QStringLiteral("Slower"), QStringLiteral("Very accurate · large download")}},
        {QStringLiteral("large-v3"), {QStringLiteral("Slowest"), QStringLiteral("Best accuracy · largest download")}},
        {QStringLiteral("large-v3-turbo"), {QStringLiteral("Slowest"), QStringLiteral("Best accuracy · largest download")}},
    };
    const auto row = rows.constFind(model);
    if (row == rows.constEnd())
        return std::nullopt;
    // The size comes from the service at each call; the speed word and description come from the
    // table, so "small" gives "Medium" and "Great accuracy".
    return infoRow(TranscriptionService::sizeLabel(model), row->first, row->second);
}

} // namespace SettingsView
