#pragma once

#include <QObject>
#include <QString>

// "Start Murlo at login": an XDG autostart entry in the user's autostart folder. What is shown
// is read from that file each time, so a change made elsewhere shows too.
class AutostartEntry : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ isEnabled WRITE setEnabled NOTIFY enabledChanged)

public:
    // `program` is what the entry starts: this executable.
    explicit AutostartEntry(QString program, QObject* parent = nullptr);

    static QString path();

    // There is an entry and it is not switched off (Hidden, or GNOME's own switch).
    bool isEnabled() const;
    // Writes the entry, or removes it. A failure is logged and leaves the state as it was.
    void setEnabled(bool enabled);

signals:
    void enabledChanged();

private:
    QString m_program;
};
