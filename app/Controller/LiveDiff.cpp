/*
 * Computes a `LiveDiff` by splitting both texts into grapheme clusters and counting the leading
 * clusters that are canonically equal. Everything after that prefix is deleted from the old text
 * and typed from the new one.
 */
#include "LiveDiff.h"

#include <QStringList>
#include <QTextBoundaryFinder>

namespace {

QStringList graphemeClusters(const QString& text)
{
    QStringList clusters;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    // The finder returns -1 past the last boundary. An empty text yields no clusters.
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        clusters << text.mid(start, end - start);
        start = end;
    }
    return clusters;
}

bool canonicallyEqual(const QString& a, const QString& b)
{
    // Exact equality is the fast path; only on a mismatch are both clusters compared in decomposed
    // form.
    return a == b || a.normalized(QString::NormalizationForm_D) == b.normalized(QString::NormalizationForm_D);
}

}  // namespace

LiveDiff LiveDiff::between(const QString& from, const QString& to)
{
    const QStringList old = graphemeClusters(from);
    const QStringList fresh = graphemeClusters(to);

    qsizetype prefix = 0;
    while (prefix < old.size() && prefix < fresh.size() && canonicallyEqual(old[prefix], fresh[prefix]))
        ++prefix;

    LiveDiff diff;
    diff.prefixLength = prefix;
    // Example: "cafe" to "café!" gives a prefix of 3 and 1 deletion. The tail is "é!" and the new
    // length is 5.
    diff.deleteCount = old.size() - prefix;
    diff.tail = fresh.mid(prefix).join(QString());
    diff.newLength = fresh.size();
    return diff;
}
