#pragma once

#include <QString>
#include <QStringList>

// Owner of the speech engine. The model catalogue is its class-level part: pure functions from a
// model identifier (the `whisperModel` preference) to what setup and the settings window need.
class TranscriptionService {
public:
    static const QStringList availableModels;

    static QString repoVariant(const QString& model);
    static qint64 approxSizeMB(const QString& model);
    static QString sizeLabel(const QString& model);
    static QString sizeLabelForMegabytes(qint64 megabytes);
};
