#pragma once

#include <QString>

// Where a live loop's transcripts go: the dictation whose recording it transcribes.
class LiveTranscriptSink {
public:
    virtual QString currentTranscript() const = 0;
    virtual void setCurrentTranscript(const QString& value) = 0;
    // Corrects the text typed at the cursor from `from` to `to`.
    virtual void applyLiveDiff(const QString& from, const QString& to) = 0;

protected:
    ~LiveTranscriptSink() = default;
};
