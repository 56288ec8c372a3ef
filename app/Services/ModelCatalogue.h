#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The Whisper model sizes a user may choose, and what follows from an identifier ("base.en"): the
// hub's variant folder, the download size, the model picker's line and its description row. Pure
// functions; identifiers compare exactly.
class ModelCatalogue {
public:
    // The model picker's description row of a model.
    struct InfoRow {
        QString sizeLabel;    // shown with the "internaldrive" symbol
        QString speedWord;    // shown with the "speedometer" symbol
        QString description;  // secondary text colour

        friend bool operator==(const InfoRow&, const InfoRow&) = default;
    };

    // Owner and name of the hub repository that holds the model variants.
    static const QString repository;

    // The ten identifiers, in picker order.
    static QStringList availableModels();
    // Any text maps to a variant; the hub decides whether it exists.
    static QString repoVariant(const QString& model);
    // The ggml file's size in millions of bytes; 200 for a model outside the catalogue.
    static qint64 approxSizeMB(const QString& model);
    static QString sizeLabel(const QString& model);
    static QString sizeLabelForMegabytes(qint64 megabytes);
    // "Base (English) — 148 MB · Recommended"; the identifier itself outside the catalogue.
    static QString displayName(const QString& model);
    // None for a model outside the catalogue.
    static std::optional<InfoRow> infoRow(const QString& model);
};
