#include "AtSpiAccessibility.h"
#include "input/linux/X11ActiveWindow.h"

#include <atspi/atspi.h>

#include <QList>
#include <QTextBoundaryFinder>

#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <thread>

namespace {

// A hung application must not freeze the caller; AT-SPI's default wait is 15 s.
constexpr int kCallTimeoutMs = 1000;
constexpr int kStartupTimeoutMs = 2000;
// A search of the active window for the focus gives up after this; a huge tree (a spreadsheet)
// is not searched to the end.
constexpr auto kSearchTime = std::chrono::milliseconds(150);
// Some applications apply an edit a moment after the call returns.
constexpr auto kRereadDelay = std::chrono::milliseconds(50);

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

// The unit an application counts text offsets in. Qt counts UTF-16 units, GTK and most others
// code points: the character count of a text beyond the Basic Multilingual Plane tells them
// apart; for other texts both give the same offsets.
enum class OffsetUnit { utf16, codePoints, either };

OffsetUnit unitOf(const QString& text, int characterCount)
{
    const qsizetype codePoints = text.toUcs4().size();
    if (characterCount == text.size() && characterCount != codePoints)
        return OffsetUnit::utf16;
    if (characterCount == codePoints && characterCount != text.size())
        return OffsetUnit::codePoints;
    return OffsetUnit::either;
}

// Offsets of the application to and from QString (UTF-16) indexes.
qsizetype toIndex(const QString& text, int offset, OffsetUnit unit)
{
    if (offset < 0)
        return 0;
    if (unit != OffsetUnit::codePoints)
        return std::min<qsizetype>(offset, text.size());
    qsizetype index = 0;
    for (int i = 0; i < offset && index < text.size(); ++i)
        index += (text.at(index).isHighSurrogate() && index + 1 < text.size()) ? 2 : 1;
    return index;
}

int toOffset(const QString& text, qsizetype index, OffsetUnit unit)
{
    if (unit != OffsetUnit::codePoints)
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

// A text as read from the application, with the unit its offsets count.
struct FieldText {
    QString text;
    OffsetUnit unit = OffsetUnit::either;
};

class AtSpiElement : public AccessibleElement {
public:
    explicit AtSpiElement(GRef<AtspiAccessible> accessible)
        : m_accessible(std::move(accessible))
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

    AXResult<TextWrite> setSelectedText(const QString& text) override
    {
        const auto field = openForWriting();
        if (!field.ok())
            return {field.error, {}};
        const auto& [textInterface, editable, before] = field.value;
        const auto selection = selectionOrCaret(textInterface.get(), before);
        if (!selection.ok())
            return {selection.error, {}};
        const auto [start, end] = selection.value;
        const QString& current = before.text;
        const OffsetUnit unit = before.unit;
        GError* error = nullptr;
        if (end > start) {
            atspi_editable_text_delete_text(editable.get(), toOffset(current, start, unit),
                                            toOffset(current, end, unit), &error);
            if (const AXError failed = takeError(error); failed != AXError::success)
                return {failed, {}};
        }
        const QByteArray utf8 = text.toUtf8();
        const int length = countsUtf16(unit) ? static_cast<int>(text.size()) : static_cast<int>(utf8.size());
        atspi_editable_text_insert_text(editable.get(), toOffset(current, start, unit), utf8.constData(), length,
                                        &error);
        if (const AXError failed = takeError(error); failed != AXError::success)
            return {failed, {}};
        return checkWrite(textInterface.get(), current, current.left(start) + text + current.mid(end));
    }

    AXResult<QString> value() override
    {
        GRef<AtspiText> textInterface(atspi_accessible_get_text_iface(m_accessible.get()));
        if (!textInterface)
            return {AXError::attributeUnsupported, {}};
        const auto text = readText(textInterface.get());
        return {text.error, text.value.text};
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
        const QStringView view(text.value.text);
        return {AXError::success, {graphemeCount(view.left(start)), graphemeCount(view.mid(start, end - start))}};
    }

    AXResult<TextWrite> setValue(const QString& value) override
    {
        const auto field = openForWriting();
        if (!field.ok())
            return {field.error, {}};
        const auto& [textInterface, editable, before] = field.value;
        GError* error = nullptr;
        atspi_editable_text_set_text_contents(editable.get(), value.toUtf8().constData(), &error);
        if (const AXError failed = takeError(error); failed != AXError::success)
            return {failed, {}};
        return checkWrite(textInterface.get(), before.text, value);
    }

private:
    // What a write needs: the field's text, to read back, its editing interface, and the text
    // as it reads before the write.
    struct WritableField {
        GRef<AtspiText> text;
        GRef<AtspiEditableText> editable;
        FieldText before;
    };

    AXResult<WritableField> openForWriting()
    {
        GRef<AtspiText> textInterface(atspi_accessible_get_text_iface(m_accessible.get()));
        GRef<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(m_accessible.get()));
        if (!textInterface || !editable)
            return {AXError::attributeUnsupported, {}};
        auto before = readText(textInterface.get());
        if (!before.ok())
            return {before.error, {}};
        return {AXError::success, {std::move(textInterface), std::move(editable), std::move(before.value)}};
    }

    AXResult<FieldText> readText(AtspiText* text)
    {
        GError* error = nullptr;
        gchar* contents = atspi_text_get_text(text, 0, -1, &error);
        if (const AXError failed = takeError(error); failed != AXError::success)
            return {failed, {}};
        FieldText read{takeString(contents)};
        const int count = atspi_text_get_character_count(text, &error);
        if (takeError(error) == AXError::success)
            read.unit = unitOf(read.text, count);
        return {AXError::success, read};
    }

    // Calls report success even when nothing happened: the text must have changed. A field that
    // corrects what it is given (smart quotes) took the write all the same.
    AXResult<TextWrite> checkWrite(AtspiText* text, const QString& before, const QString& expected)
    {
        auto after = readText(text);
        if (after.ok() && after.value.text == before && before != expected) {
            std::this_thread::sleep_for(kRereadDelay);
            after = readText(text);
        }
        if (!after.ok())
            return {after.error, {}};
        if (after.value.text == expected)
            return {AXError::success, TextWrite::asWritten};
        if (after.value.text == before)
            return {AXError::failure, {}};
        return {AXError::success, TextWrite::changedByApplication};
    }

    // Whether an insert length counts UTF-16 units (Qt's adaptor) or UTF-8 bytes (ATK and the
    // others). Only a text beyond the Basic Multilingual Plane tells from the counts; for the
    // others the application's toolkit decides.
    bool countsUtf16(OffsetUnit unit)
    {
        if (unit != OffsetUnit::either)
            return unit == OffsetUnit::utf16;
        GError* error = nullptr;
        GRef<AtspiAccessible> application(atspi_accessible_get_application(m_accessible.get(), &error));
        if (takeError(error) != AXError::success || !application)
            return false;
        gchar* toolkit = atspi_accessible_get_toolkit_name(application.get(), &error);
        return takeError(error) == AXError::success
               && takeString(toolkit).startsWith(QLatin1String("Qt"), Qt::CaseInsensitive);
    }

    // The first selection, else the caret as an empty range, as QString indexes.
    AXResult<std::pair<qsizetype, qsizetype>> selectionOrCaret(AtspiText* text, const FieldText& contents)
    {
        GError* error = nullptr;
        const int selections = atspi_text_get_n_selections(text, &error);
        if (const AXError failed = takeError(error); failed != AXError::success)
            return {failed, {}};
        if (selections > 0) {
            AtspiRange* range = atspi_text_get_selection(text, 0, &error);
            if (const AXError failed = takeError(error); failed != AXError::success)
                return {failed, {}};
            const int first = std::min(range->start_offset, range->end_offset);
            const int last = std::max(range->start_offset, range->end_offset);
            g_free(range);
            return {AXError::success,
                    {toIndex(contents.text, first, contents.unit), toIndex(contents.text, last, contents.unit)}};
        }
        const int caret = atspi_text_get_caret_offset(text, &error);
        if (const AXError failed = takeError(error); failed != AXError::success)
            return {failed, {}};
        const qsizetype index = caret < 0 ? contents.text.size() : toIndex(contents.text, caret, contents.unit);
        return {AXError::success, {index, index}};
    }

    GRef<AtspiAccessible> m_accessible;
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

GRef<AtspiAccessible> ref(AtspiAccessible* accessible)
{
    return GRef<AtspiAccessible>(ATSPI_ACCESSIBLE(g_object_ref(accessible)));
}

// Breadth first, each node's state read as it is found, so a field beside a long list is found
// before the list's rows are; subtrees not showing are skipped.
GRef<AtspiAccessible> searchFocused(AtspiAccessible* window, std::chrono::steady_clock::time_point deadline)
{
    std::deque<GRef<AtspiAccessible>> showing;
    showing.push_back(ref(window));
    while (!showing.empty()) {
        const GRef<AtspiAccessible> node = std::move(showing.front());
        showing.pop_front();
        const int count = childCount(node.get());
        for (int i = 0; i < count; ++i) {
            if (std::chrono::steady_clock::now() >= deadline)
                return nullptr;
            auto child = childAt(node.get(), i);
            if (!child)
                continue;
            GRef<AtspiStateSet> states(atspi_accessible_get_state_set(child.get()));
            if (!states)
                continue;
            if (atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED))
                return child;
            if (atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING))
                showing.push_back(std::move(child));
        }
    }
    return nullptr;
}

}  // namespace

// The element the bus last reported focused.
struct AtSpiAccessibility::FocusWatch {
    static void changed(AtspiEvent* event, void* data)
    {
        auto* watch = static_cast<FocusWatch*>(data);
        const bool gained = g_str_has_prefix(event->type, "focus:") || event->detail1 == 1;
        if (event->source && gained)
            watch->focused = ref(event->source);
        else if (event->source == watch->focused.get())
            watch->focused.reset();
        g_boxed_free(ATSPI_TYPE_EVENT, event);
    }

    GRef<AtspiEventListener> listener{atspi_event_listener_new(changed, this, nullptr)};
    GRef<AtspiAccessible> focused;
};

AtSpiAccessibility::AtSpiAccessibility()
{
    atspi_init();
    atspi_set_timeout(kCallTimeoutMs, kStartupTimeoutMs);
    m_focus = std::make_unique<FocusWatch>();
    for (const char* event : {"object:state-changed:focused", "focus:"})
        atspi_event_listener_register(m_focus->listener.get(), event, nullptr);
}

AtSpiAccessibility::~AtSpiAccessibility()
{
    for (const char* event : {"object:state-changed:focused", "focus:"})
        atspi_event_listener_deregister(m_focus->listener.get(), event, nullptr);
}

AXResult<std::shared_ptr<AccessibleElement>> AtSpiAccessibility::focusedElement()
{
    const auto deadline = std::chrono::steady_clock::now() + kSearchTime;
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
    const auto isCandidate = [&](AtspiAccessible* accessible) {
        GError* error = nullptr;
        const guint process = atspi_accessible_get_process_id(accessible, &error);
        // Asking ourselves over D-Bus from this thread would block until the timeout.
        return takeError(error) == AXError::success && process != ownProcess
               && (!activeProcess || process == static_cast<guint>(*activeProcess));
    };
    // A reference of our own: events may be handled while we wait for answers.
    if (GRef<AtspiAccessible> focused = m_focus->focused ? ref(m_focus->focused.get()) : nullptr;
        focused && isCandidate(focused.get()) && hasState(focused.get(), ATSPI_STATE_FOCUSED))
        return {AXError::success, std::make_shared<AtSpiElement>(std::move(focused))};

    bool unanswered = false;
    for (int a = 0; a < applications && std::chrono::steady_clock::now() < deadline; ++a) {
        auto application = childAt(desktop.get(), a);
        if (!application || !isCandidate(application.get()))
            continue;
        GError* error = nullptr;
        const int windows = atspi_accessible_get_child_count(application.get(), &error);
        if (takeError(error) != AXError::success) {
            unanswered = true;
            continue;
        }
        for (int w = 0; w < windows; ++w) {
            auto window = childAt(application.get(), w);
            if (!window || !hasState(window.get(), ATSPI_STATE_ACTIVE))
                continue;
            if (auto focused = searchFocused(window.get(), deadline))
                return {AXError::success, std::make_shared<AtSpiElement>(std::move(focused))};
        }
    }
    return {unanswered ? AXError::cannotComplete : AXError::noValue, nullptr};
}
