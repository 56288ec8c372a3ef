#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

// The texts the views compute from what they show: a caption cut to what fits, the model
// picker's names and description rows. Pure functions, for QML as the singleton "ViewText".
class ViewText : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList availableModels READ availableModels CONSTANT)
    Q_PROPERTY(QVariantList liveModes READ liveModes CONSTANT)

public:
    using QObject::QObject;

    // At most 80 user-perceived characters: longer texts keep their end, after "...".
    Q_INVOKABLE static QString truncatedTranscript(const QString& transcript);
    Q_INVOKABLE static QString modelDisplayName(const QString& model);
    // sizeLabel, speedWord and description of a catalogue model; empty for any other.
    Q_INVOKABLE static QVariantMap modelInfo(const QString& model);

    // The explanation of the mode a stored raw value reads as.
    Q_INVOKABLE static QString liveModeExplanation(const QString& rawValue);

    static QStringList availableModels();
    // Each mode as rawValue and title, in the picker's order.
    static QVariantList liveModes();
};
