#pragma once

#include <QObject>

// The application controller: created by the entry point, lives as long as the process, owns the
// services and runs the launch sequence and every dictation.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    explicit AppDelegate(QObject* parent = nullptr);
};
