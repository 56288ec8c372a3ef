#include "AtSpiAccessibility.h"
#include "X11ActiveWindow.h"

#include <atspi/atspi.h>

#include <QList>
#include <QTextBoundaryFinder>

#include <unistd.h>

#include <functional>

namespace {

// A hung application must not freeze the caller; AT-SPI's default wait is 15 s.
constexpr int kCallTimeoutMs = 1000;
constexpr int kStartupTimeoutMs = 2000;
// Enough for ordinary windows; a huge tree (a spreadsheet) is not searched to the end.
constexpr int kMaxVisitedNodes = 5000;

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GRef = std::unique_ptr<T, Unref>;

// Takes ownership of a GError: the call failed on the bus (timeout, application gone, refused).
AXError takeError(GError* error)
{
    if (!error)
        return AXError::success;
    g_error_free(error);
    return AXError::cannotComplete;
}

QString takeString(gchar* text)
{
    const QString result = QString::fromUtf8(text);
    g_free(text);
    return result;
}

bool hasState(AtspiAccessible* accessible, AtspiStateType state)
{
    GRef<AtspiStateSet> states(atspi_accessible_get_state_set(accessible));
    return states && atspi_state_set_contains(states.get(), state);
}

bool isUtf16Toolkit(const QString& toolkit)
{
    return toolkit.startsWith(QLatin1String("Qt"), Qt::CaseInsensitive);
}

// Toolkit text offsets to and from QString (UTF-16) indexes: Qt counts UTF-16 units, the others
// code points.
qsizetype toIndex(const QString& text, int offset, bool utf16)
{
    if (offset < 0)
        return 0;
    if (utf16)
        return std::min<qsizetype>(offset, text.size());
    qsizetype index = 0;
    for (int i = 0; i < offset && index < text.size(); ++i)
        index += (text.at(index).isHighSurrogate() && index + 1 < text.size()) ? 2 : 1;
    return index;
}

int toOffset(const QString& text, qsizetype index, bool utf16)
{
    if (utf16)
        return static_cast<int>(index);
    return static_cast<int>(QStringView(text).left(index).toUcs4().size());
}

qsizetype graphemeCount(QStringView text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.toString());
    qsizetype count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

class AtSpiElement : public AccessibleElement {
public:
    AtSpiElement(GRef<AtspiAccessible> accessible, bool utf16)
        : m_accessible(std::move(accessible))
        , m_utf16(utf16)
    {
    }

    AXResult<QString> role() override
    {
        GError* error = nullptr;
        gchar* name = atspi_accessible_get_role_name(m_accessible.get(), &error);
        if (const AXError failed = takeError(error); failed != AXError::success)
            return {failed, {}};
        return {AXError::success, takeString(name)};
    }

    AXError setSelectedText(const QString& text) override
    {
        GRef<AtspiText> textInterface(atspi_accessible_get_text_iface(m_accessible.get()));
        GRef<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(m_accessible.get()));
        if (!textInterface || !editable)
            return AXError::attributeUnsupported;
        const auto before = readText(textInterface.get());
        if (!before.ok())
            return before.error;
        const auto selection = selectionOrCaret(textInterface.get(), before.value);
        if (!selection.ok())
            return selection.error;
        const auto [start, end] = selection.value;
        GError* error = nullptr;
        if (end > start) {
            atspi_editable_text_delete_text(editable.get(), toOffset(before.value, start, m_utf16),
                                            toOffset(before.value, end, m_utf16), &error);
            if (const AXError failed = takeError(error); failed != AXError::success)
                return failed;
        }
        const QByteArray utf8 = text.toUtf8();
        const int length = m_utf16 ? static_cast<int>(text.size()) : static_cast<int>(utf8.size());
        atspi_editable_text_insert_text(editable.get(), toOffset(before.value, start, m_utf16), utf8.constData(),
                                        length, &error);
        if (const AXError failed = takeError(error); failed != AXError::success)
            return failed;
        // Success is reported even when the text did not change: check.
        const QString expected = before.value.left(start) + text + before.value.mid(end);
        const auto after = readText(textInterface.get());
        if (!after.ok())
            return after.error;
        return after.value == expected ? AXError::success : AXError::failure;
    }

    AXResult<QString> value() override
    {
        GRef<AtspiText> textInterface(atspi_accessible_get_text_iface(m_accessible.get()));
        if (!textInterface)
            return {AXError::attributeUnsupported, {}};
        return readText(textInterface.get());
    }

    AXResult<TextRange> selectedTextRange() override
    {
        GRef<AtspiText> textInterface(atspi_accessible_get_text_iface(m_accessible.get()));
        if (!textInterface)
            return {AXError::attributeUnsupported, {}};
        const auto text = readText(textInterface.get());
        if (!text.ok())
            return {text.error, {}};
        const auto selection = selectionOrCaret(textInterface.get(), text.value);
        if (!selection.ok())
            return {selection.error, {}};
        const auto [start, end] = selection.value;
        const QStringView view(text.value);
        return {AXError::success, {graphemeCount(view.left(start)), graphemeCount(view.mid(start, end - start))}};
    }

    AXError setValue(const QString& value) override
    {
        GRef<AtspiText> textInterface(atspi_accessible_get_text_iface(m_accessible.get()));
        GRef<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(m_accessible.get()));
        if (!textInterface || !editable)
            return AXError::attributeUnsupported;
        GError* error = nullptr;
        atspi_editable_text_set_text_contents(editable.get(), value.toUtf8().constData(), &error);
        if (const AXError failed = takeError(error); failed != AXError::success)
            return failed;
        const auto after = readText(textInterface.get());
        if (!after.ok())
            return after.error;
        return after.value == value ? AXError::success : AXError::failure;
    }

private:
    AXResult<QString> readText(AtspiText* text)
    {
        GError* error = nullptr;
        gchar* contents = atspi_text_get_text(text, 0, -1, &error);
        if (const AXError failed = takeError(error); failed != AXError::success)
            return {failed, {}};
        return {AXError::success, takeString(contents)};
    }

    // The first selection, else the caret as an empty range, as QString indexes.
    AXResult<std::pair<qsizetype, qsizetype>> selectionOrCaret(AtspiText* text, const QString& contents)
    {
        GError* error = nullptr;
        const int selections = atspi_text_get_n_selections(text, &error);
        if (const AXError failed = takeError(error); failed != AXError::success)
            return {failed, {}};
        if (selections > 0) {
            AtspiRange* range = atspi_text_get_selection(text, 0, &error);
            if (const AXError failed = takeError(error); failed != AXError::success)
                return {failed, {}};
            const qsizetype start = toIndex(contents, std::min(range->start_offset, range->end_offset), m_utf16);
            const qsizetype end = toIndex(contents, std::max(range->start_offset, range->end_offset), m_utf16);
            g_free(range);
            return {AXError::success, {start, end}};
        }
        const int caret = atspi_text_get_caret_offset(text, &error);
        if (const AXError failed = takeError(error); failed != AXError::success)
            return {failed, {}};
        const qsizetype index = caret < 0 ? contents.size() : toIndex(contents, caret, m_utf16);
        return {AXError::success, {index, index}};
    }

    GRef<AtspiAccessible> m_accessible;
    bool m_utf16;
};

GRef<AtspiAccessible> childAt(AtspiAccessible* parent, int index)
{
    GError* error = nullptr;
    GRef<AtspiAccessible> child(atspi_accessible_get_child_at_index(parent, index, &error));
    takeError(error);
    return child;
}

int childCount(AtspiAccessible* accessible)
{
    GError* error = nullptr;
    const int count = atspi_accessible_get_child_count(accessible, &error);
    return takeError(error) == AXError::success ? count : 0;
}

GRef<AtspiAccessible> findFocused(AtspiAccessible* node, int& budget)
{
    if (--budget < 0)
        return nullptr;
    if (hasState(node, ATSPI_STATE_FOCUSED))
        return GRef<AtspiAccessible>(ATSPI_ACCESSIBLE(g_object_ref(node)));
    const int count = childCount(node);
    for (int i = 0; i < count && budget >= 0; ++i) {
        auto child = childAt(node, i);
        if (!child)
            continue;
        if (auto found = findFocused(child.get(), budget))
            return found;
    }
    return nullptr;
}

}  // namespace

AtSpiAccessibility::AtSpiAccessibility()
{
    atspi_init();
    atspi_set_timeout(kCallTimeoutMs, kStartupTimeoutMs);
}

AXResult<std::shared_ptr<AccessibleElement>> AtSpiAccessibility::focusedElement()
{
    GRef<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop)
        return {AXError::apiDisabled, nullptr};
    const int applications = childCount(desktop.get());
    if (applications == 0)
        return {AXError::apiDisabled, nullptr};
    const guint ownProcess = static_cast<guint>(getpid());
    // Only the active window's application is asked when it is known: a hung application
    // elsewhere then costs nothing.
    const auto activeProcess = activeWindowProcess();
    bool unanswered = false;
    int budget = kMaxVisitedNodes;
    for (int a = 0; a < applications; ++a) {
        auto application = childAt(desktop.get(), a);
        if (!application)
            continue;
        GError* error = nullptr;
        const guint process = atspi_accessible_get_process_id(application.get(), &error);
        // Asking ourselves over D-Bus from this thread would block until the timeout.
        if (takeError(error) != AXError::success || process == ownProcess
            || (activeProcess && process != static_cast<guint>(*activeProcess)))
            continue;
        const int windows = atspi_accessible_get_child_count(application.get(), &error);
        if (takeError(error) != AXError::success) {
            unanswered = true;
            continue;
        }
        gchar* toolkit = atspi_accessible_get_toolkit_name(application.get(), &error);
        const bool utf16 = takeError(error) == AXError::success && isUtf16Toolkit(takeString(toolkit));
        for (int w = 0; w < windows; ++w) {
            auto window = childAt(application.get(), w);
            if (!window || !hasState(window.get(), ATSPI_STATE_ACTIVE))
                continue;
            if (auto focused = findFocused(window.get(), budget))
                return {AXError::success, std::make_shared<AtSpiElement>(std::move(focused), utf16)};
        }
    }
    return {unanswered ? AXError::cannotComplete : AXError::noValue, nullptr};
}
