#pragma once

#include <QString>

// Points HOME and the XDG folders (runtime included) at `root` before anything reads them, so no
// test ever touches the user's configuration, documents, desktop or runtime files. Child
// processes inherit it. False when the runtime folder cannot be made.
bool usePrivateUserFolders(const QString& root);
