/*
 * Backs the catalogue with two static tables built on first use. An ordered identifier list fixes
 * the picker order. A hash maps each identifier to its size, name prefix, speed word and
 * description. Every lookup goes through the hash with exact string keys, and a miss falls back
 * differently per function: 200 MB for the size, the bare identifier for the name, none for the
 * info row.
 */
#include "ModelCatalogue.h"

#include "ambrel/ModelHub.h"

#include <QHash>

namespace {

// One catalogue row; both tables use the same identifiers, and each of the ten listed has a row.
struct Entry {
    qint64 megabytes;    // the ggml file's own size, in millions of bytes
    QString namePrefix;  // "Base (English) — "
    QString speedWord;
    QString description;
};

const QStringList& identifiers()
{
    // Kept apart from the hash because a QHash has no defined iteration order, and the picker
    // needs this one.
    static const QStringList models{
        QStringLiteral("tiny.en"),        QStringLiteral("tiny"),     QStringLiteral("base.en"),
        QStringLiteral("base"),           QStringLiteral("small.en"), QStringLiteral("small"),
        QStringLiteral("medium.en"),      QStringLiteral("medium"),   QStringLiteral("large-v3"),
        QStringLiteral("large-v3-turbo"),
    };
    return models;
}

const QHash<QString, Entry>& entries()
{
    static const QHash<QString, Entry> table{
        {QStringLiteral("tiny.en"),
         {78, QStringLiteral("Tiny (English) — "), QStringLiteral("Fastest"), QStringLiteral("Good for quick notes")}},
        {QStringLiteral("tiny"),
         {78, QStringLiteral("Tiny (Multilingual) — "), QStringLiteral("Fastest"),
          QStringLiteral("Good for quick notes")}},
        {QStringLiteral("base.en"),
         {148, QStringLiteral("Base (English) — "), QStringLiteral("Fast"),
          QStringLiteral("Recommended for everyday use")}},
        {QStringLiteral("base"),
         {148, QStringLiteral("Base (Multilingual) — "), QStringLiteral("Fast"),
          QStringLiteral("Recommended for everyday use")}},
        {QStringLiteral("small.en"),
         {488, QStringLiteral("Small (English) — "), QStringLiteral("Medium"), QStringLiteral("Great accuracy")}},
        {QStringLiteral("small"),
         {488, QStringLiteral("Small (Multilingual) — "), QStringLiteral("Medium"), QStringLiteral("Great accuracy")}},
        {QStringLiteral("medium.en"),
         {1534, QStringLiteral("Medium (English) — "), QStringLiteral("Slower"),
          QStringLiteral("Very accurate · large download")}},
        {QStringLiteral("medium"),
         {1534, QStringLiteral("Medium (Multilingual) — "), QStringLiteral("Slower"),
          QStringLiteral("Very accurate · large download")}},
        {QStringLiteral("large-v3"),
         {3095, QStringLiteral("Large V3 — "), QStringLiteral("Slowest"),
          QStringLiteral("Best accuracy · largest download")}},
        {QStringLiteral("large-v3-turbo"),
         {1625, QStringLiteral("Large V3 Turbo — "), QStringLiteral("Slowest"),
          QStringLiteral("Best accuracy · largest download")}},
    };
    return table;
}

}  // namespace

// Converted from the hub library's Latin-1 constant during static initialisation.
const QString ModelCatalogue::repository = QString::fromLatin1(ambrel::modelRepository);

QStringList ModelCatalogue::availableModels()
{
    return identifiers();
}

QString ModelCatalogue::repoVariant(const QString& model)
{
    return QString::fromStdString(ambrel::variantForModel(model.toStdString()));
}

qint64 ModelCatalogue::approxSizeMB(const QString& model)
{
    const auto entry = entries().constFind(model);
    return entry == entries().constEnd() ? 200 : entry->megabytes;
}

QString ModelCatalogue::sizeLabel(const QString& model)
{
    return sizeLabelForMegabytes(approxSizeMB(model));
}

// Below 1000 the whole number is shown; from 1000 up, thousands with one decimal: 488 gives "488
// MB", 1000 gives "1.0 GB" and 1534 gives "1.5 GB".
QString ModelCatalogue::sizeLabelForMegabytes(qint64 megabytes)
{
    if (megabytes < 1000)
        return QStringLiteral("%1 MB").arg(megabytes);
    return QString::asprintf("%.1f GB", static_cast<double>(megabytes) / 1000.0);
}

QString ModelCatalogue::displayName(const QString& model)
{
    const auto entry = entries().constFind(model);
    if (entry == entries().constEnd())
        return model;
    // Only base.en is marked, giving "Base (English) — 148 MB · Recommended", while base gives
    // "Base (Multilingual) — 148 MB".
    const QString recommended = model == QLatin1String("base.en") ? QStringLiteral(" · Recommended") : QString();
    return entry->namePrefix + sizeLabel(model) + recommended;
}

std::optional<ModelCatalogue::InfoRow> ModelCatalogue::infoRow(const QString& model)
{
    const auto entry = entries().constFind(model);
    if (entry == entries().constEnd())
        return std::nullopt;
    // The size label is derived from the stored megabytes on each call, so this row and the
    // display name show the same size.
    return InfoRow{sizeLabel(model), entry->speedWord, entry->description};
}
