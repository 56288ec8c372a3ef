#pragma once

#include <QStringList>

// The calls several fakes made, in order, one text per call, so a test can check their sequence.
struct CallLog {
    QStringList calls;
    void add(const QString& call) { calls << call; }
};
