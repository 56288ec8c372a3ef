/*
 * Checks ModelCatalogue's static lookups: the ordered list of model identifiers and, for each
 * identifier, its repository variant, approximate size in megabytes, size label, display name and
 * info row. Identifiers outside the catalogue, including case variants and the empty string, get a
 * generic variant built from the identifier, a size of 200 MB and the identifier as their name.
 * infoRow returns nothing for them.
 */
#include "Models/AppSettings.h"
#include "Services/ModelCatalogue.h"

#include <gtest/gtest.h>

namespace {

TEST(ModelCatalogueTest, ListsTheTenModelsInPickerOrder)
{
    EXPECT_EQ(ModelCatalogue::availableModels(), (QStringList{"tiny.en", "tiny", "base.en", "base", "small.en", "small",
                                                              "medium.en", "medium", "large-v3", "large-v3-turbo"}));
}

TEST(ModelCatalogueTest, IdentifiersMapToVariantsAndSizes)
{
    const struct {
        const char* model;
        const char* variant;
        qint64 megabytes;
        const char* label;
        const char* displayName;
    } cases[] = {
        {"tiny.en", "openai_whisper-tiny.en", 78, "78 MB", "Tiny (English) — 78 MB"},
        {"tiny", "openai_whisper-tiny", 78, "78 MB", "Tiny (Multilingual) — 78 MB"},
        {"base.en", "openai_whisper-base.en", 148, "148 MB", "Base (English) — 148 MB · Recommended"},
        {"base", "openai_whisper-base", 148, "148 MB", "Base (Multilingual) — 148 MB"},
        {"small.en", "openai_whisper-small.en", 488, "488 MB", "Small (English) — 488 MB"},
        {"small", "openai_whisper-small", 488, "488 MB", "Small (Multilingual) — 488 MB"},
        {"medium.en", "openai_whisper-medium.en", 1534, "1.5 GB", "Medium (English) — 1.5 GB"},
        {"medium", "openai_whisper-medium", 1534, "1.5 GB", "Medium (Multilingual) — 1.5 GB"},
        {"large-v3", "openai_whisper-large-v3", 3095, "3.1 GB", "Large V3 — 3.1 GB"},
        {"large-v3-turbo", "openai_whisper-large-v3_turbo", 1625, "1.6 GB", "Large V3 Turbo — 1.6 GB"},
        // outside the catalogue: generic variant, 200 MB, the identifier as its own name
        {"large-v2", "openai_whisper-large-v2", 200, "200 MB", "large-v2"},
        {"Large-V3-Turbo", "openai_whisper-Large-V3-Turbo", 200, "200 MB", "Large-V3-Turbo"},
        {"BASE.EN", "openai_whisper-BASE.EN", 200, "200 MB", "BASE.EN"},
        {"", "openai_whisper-", 200, "200 MB", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        // The variant is the fixed prefix followed by the identifier, except for large-v3-turbo,
        // whose hyphen before turbo becomes an underscore.
        EXPECT_EQ(ModelCatalogue::repoVariant(c.model), QString::fromUtf8(c.variant));
        // Matching is case-sensitive, so an upper-case spelling of a listed model falls back to
        // 200 MB like any unknown identifier.
        EXPECT_EQ(ModelCatalogue::approxSizeMB(c.model), c.megabytes);
        EXPECT_EQ(ModelCatalogue::sizeLabel(c.model), QString::fromUtf8(c.label));
        EXPECT_EQ(ModelCatalogue::displayName(c.model), QString::fromUtf8(c.displayName));
    }
}

TEST(ModelCatalogueTest, SizeLabelSwitchesUnitAtOneThousand)
{
    // Below 1000 the megabytes print as a whole number. From 1000 on they are divided by 1000 and
    // shown with one decimal, so 1949 becomes 1.949, shown as 1.9 GB.
    EXPECT_EQ(ModelCatalogue::sizeLabelForMegabytes(999), "999 MB");
    EXPECT_EQ(ModelCatalogue::sizeLabelForMegabytes(1000), "1.0 GB");
    EXPECT_EQ(ModelCatalogue::sizeLabelForMegabytes(1949), "1.9 GB");
    EXPECT_EQ(ModelCatalogue::sizeLabelForMegabytes(0), "0 MB");
}

TEST(ModelCatalogueTest, DisplayNamesCarrySizeAndOnlyBaseEnIsRecommended)
{
    for (const QString& model : ModelCatalogue::availableModels()) {
        const QString name = ModelCatalogue::displayName(model);
        EXPECT_TRUE(name.contains(" — " + ModelCatalogue::sizeLabel(model))) << name.toStdString();
        // Every listed name contains " — " followed by its size label. The recommendation suffix
        // appears on base.en alone.
        EXPECT_EQ(name.endsWith(" · Recommended"), model == "base.en") << name.toStdString();
    }
}

TEST(ModelCatalogueTest, InfoRowPerModel)
{
    const struct {
        const char* model;
        // Each row holds a size label, a speed word and a note. std::nullopt marks identifiers
        // that have no row.
        std::optional<ModelCatalogue::InfoRow> row;
    } cases[] = {
        {"tiny", ModelCatalogue::InfoRow{"78 MB", "Fastest", "Good for quick notes"}},
        {"base.en", ModelCatalogue::InfoRow{"148 MB", "Fast", "Recommended for everyday use"}},
        {"small.en", ModelCatalogue::InfoRow{"488 MB", "Medium", "Great accuracy"}},
        {"medium", ModelCatalogue::InfoRow{"1.5 GB", "Slower", "Very accurate · large download"}},
        {"large-v3-turbo", ModelCatalogue::InfoRow{"1.6 GB", "Slowest", "Best accuracy · largest download"}},
        {"large-v2", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ModelCatalogue::infoRow(c.model), c.row) << c.model;
}

}  // namespace
