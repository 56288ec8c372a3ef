#pragma once

#include <string>

// The -m argument: a model file or folder as it is, or a model identifier ("base.en") that names a
// variant in Murlo's model cache, downloaded first (progress on standard error) when missing.
// Throws ambrel::Error.
std::string locateModel(const std::string& modelArgument);
