#include "FeedbackMail.h"

// The project has no mailbox yet.
const QString FeedbackMail::address = QStringLiteral("feedback@murlo.example.org");

namespace {

QString orUnknown(const QString& value)
{
    return value.isEmpty() ? QStringLiteral("?") : value;
}

// The query characters of a URL stay, except those that would end the value early or start a
// new field: a model name is read from the settings file and must not add fields to the mail.
QString encodedQueryValue(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArrayLiteral("!$'()*,;:/?@")));
}

}  // namespace

QString FeedbackMail::subject() const
{
    return QStringLiteral("Murlo Feedback");
}

QString FeedbackMail::body() const
{
    return QStringLiteral("\n\n———\nMurlo %1 (%2)\n%3\nModel: %4")
        .arg(orUnknown(version), orUnknown(build), system, model);
}

QUrl FeedbackMail::link() const
{
    const QString text = QStringLiteral("mailto:%1?subject=%2&body=%3")
                             .arg(address, encodedQueryValue(subject()), encodedQueryValue(body()));
    return QUrl(text, QUrl::StrictMode);
}
