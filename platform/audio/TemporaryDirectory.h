#pragma once

#include <QString>
#include <optional>

// The user's private temporary folder: $XDG_RUNTIME_DIR/murlo, else /tmp/murlo-<uid>. Made on
// first use with mode 0700; a folder that is a link, belongs to someone else or cannot be made
// private is refused (no value), so nobody else can read or plant files there.
std::optional<QString> userTemporaryDirectory();
