#pragma once

#include <QString>
#include <optional>

// The settings window's model texts: one picker line per model, and the description row shown
// under the picker for the chosen model.
namespace SettingsView {

struct InfoRow {
    QString sizeLabel;   // shown with the "internaldrive" symbol
    QString speedWord;   // shown with the "speedometer" symbol
    QString description; // secondary text colour

    friend bool operator==(const InfoRow&, const InfoRow&) = default;
};

QString modelDisplayName(const QString& model);
InfoRow infoRow(const QString& sizeLabel, const QString& speedWord, const QString& description);

// The row for a model; none for a model outside the catalogue.
std::optional<InfoRow> modelInfo(const QString& model);

} // namespace SettingsView
