#pragma once

#include <QString>
#include <QUrl>

// The feedback mail opened in the user's mail application: a subject and a body that tells us
// which Murlo, which system and which model the user runs.
struct FeedbackMail {
    static const QString address;

    QString version;  // empty: unknown
    QString build;    // empty: unknown
    QString system;   // the operating system's name and version
    QString model;

    QString subject() const;
    QString body() const;
    QUrl link() const;
};
