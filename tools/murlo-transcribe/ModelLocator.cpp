/*
 * Turns the -m argument into something the engine can load. A path is returned as given. An
 * identifier is mapped to a variant and its file in the shared model cache, and the cache folder
 * is returned when the file is already there. Otherwise the variant is downloaded into that cache
 * while a progress bar is drawn on standard error.
 */
#include "ModelLocator.h"

#include "ambrel/ModelHub.h"

#include <cstdio>
#include <filesystem>

namespace {

// One line, redrawn in place: [#######             ]  35%
void drawProgress(const std::string& file, double fraction) {
    const int width = 30;
    // Truncates: a fraction of 0.35 fills 10 of the 30 cells and prints 35%.
    const int filled = static_cast<int>(fraction * width);
    std::fprintf(stderr, "\rDownloading %s [%s%s] %3d%%", file.c_str(), std::string(filled, '#').c_str(),
                 std::string(width - filled, ' ').c_str(), static_cast<int>(fraction * 100.0));
    std::fflush(stderr);
}

} // namespace

std::string locateModel(const std::string& modelArgument) {
    // Any argument containing a slash counts as a path, even when nothing exists there.
    if (std::filesystem::exists(modelArgument) || modelArgument.find('/') != std::string::npos) return modelArgument;

    // The same cache as the app's.
    const std::string variant = ambrel::variantForModel(modelArgument);
    const std::string file = ambrel::modelFileName(variant);
    const std::filesystem::path folder = ambrel::defaultCacheRoot() / ambrel::modelRepository / variant;
    // Returns the folder holding the file, not the file itself.
    if (std::filesystem::exists(folder / file)) return folder.string();

    auto progress = [&file](const ambrel::DownloadProgress& progress) { drawProgress(file, progress.fraction()); };
    const std::filesystem::path downloaded =
        ambrel::ModelHub().download(variant, ambrel::modelRepository, ambrel::defaultCacheRoot(), progress);
    // Ends the progress line so that later standard error output starts on a fresh line.
    std::fputc('\n', stderr);
    return downloaded.string();
}
