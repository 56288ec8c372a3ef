// Shared helpers of the engine tests: where the synthetic models and the golden
// data are, and a per-process cache of loaded models.
#pragma once

#include "src/Model.h"
#include "src/ModelFile.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace ambrel::test {

inline std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// Folder with the generated models (the ctest fixture sets AMBREL_MODELS_DIR).
inline std::string modelsDir() { return envOr("AMBREL_MODELS_DIR", AMBREL_DEFAULT_MODELS_DIR); }
// ../shared/oracle/golden
inline std::string goldenDir() { return envOr("AMBREL_GOLDEN_DIR", AMBREL_DEFAULT_GOLDEN_DIR); }
inline std::string modelPath(const std::string& name) { return modelsDir() + "/" + name + ".bin"; }

inline nlohmann::json readJson(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    return nlohmann::json::parse(in);
}

// Loads each model once per process.
inline const Model& cachedModel(const std::string& name) {
    static std::mutex m;
    static std::map<std::string, std::unique_ptr<Model>> cache;
    std::lock_guard<std::mutex> lock(m);
    auto& slot = cache[name];
    if (!slot) slot = std::make_unique<Model>(ModelFile::open(modelPath(name)), 2);
    return *slot;
}

// A JSON number, or +-inf written as a string.
inline double num(const nlohmann::json& j) {
    if (j.is_string()) {
        const std::string s = j.get<std::string>();
        if (s == "inf") return INFINITY;
        if (s == "-inf") return -INFINITY;
        return std::stod(s);
    }
    return j.get<double>();
}

} // namespace ambrel::test
