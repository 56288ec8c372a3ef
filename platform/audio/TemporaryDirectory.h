#pragma once

#include <QString>
#include <optional>

// Private per-user folders, made on first use with mode 0700; a folder that is a link, belongs to
// someone else or cannot be made private is refused (no value), so nobody else can read or plant
// files there.

// Small runtime files: $XDG_RUNTIME_DIR/murlo, else /tmp/murlo-<uid>.
std::optional<QString> userTemporaryDirectory();

// Recordings and snapshots: <XDG cache folder>/murlo/recordings, on disk, because the runtime
// folder is memory with a small quota (a few minutes of 48 kHz stereo float fill it).
std::optional<QString> userRecordingDirectory();
