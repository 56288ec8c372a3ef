#include "TranscriptionService.h"

#include "ambrel/ModelHub.h"

#include <QHash>

const QStringList TranscriptionService::availableModels = {
    QStringLiteral("tiny.en"),   QStringLiteral("tiny"),     QStringLiteral("base.en"),
    QStringLiteral("base"),      QStringLiteral("small.en"), QStringLiteral("small"),
    QStringLiteral("medium.en"), QStringLiteral("medium"),   QStringLiteral("large-v3"),
    QStringLiteral("large-v3-turbo"),
};

QString TranscriptionService::repoVariant(const QString& model)
{
    return QString::fromStdString(ambrel::variantForModel(model.toStdString()));
}

qint64 TranscriptionService::approxSizeMB(const QString& model)
{
    // The ggml files' own sizes, in millions of bytes.
    static const QHash<QString, qint64> sizes = {
        {QStringLiteral("tiny.en"), 78},     {QStringLiteral("tiny"), 78},
        {QStringLiteral("base.en"), 148},    {QStringLiteral("base"), 148},
        {QStringLiteral("small.en"), 488},   {QStringLiteral("small"), 488},
        {QStringLiteral("medium.en"), 1534}, {QStringLiteral("medium"), 1534},
        {QStringLiteral("large-v3"), 3095},  {QStringLiteral("large-v3-turbo"), 1625},
    };
    return sizes.value(model, 200);
}

QString TranscriptionService::sizeLabel(const QString& model)
{
    return sizeLabelForMegabytes(approxSizeMB(model));
}

QString TranscriptionService::sizeLabelForMegabytes(qint64 megabytes)
{
    if (megabytes < 1000)
        return QStringLiteral("%1 MB").arg(megabytes);
    return QString::asprintf("%.1f GB", static_cast<double>(megabytes) / 1000.0);
}
