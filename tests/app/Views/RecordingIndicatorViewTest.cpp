/*
 * Checks the transcript shortening used for the caption and the recording indicator window on a
 * running recording. The fixture starts a recording and shows the window before each test, then
 * stops it and waits for idle afterwards, so no transcription outlives a test. Tests drive the
 * controller or the QML root's properties and find items by object name.
 */
#include "ViewFixture.h"

#include "Views/ViewText.h"
#include "Windows/RecordingIndicatorWindow.h"

#include <QTest>

namespace {

TEST(ViewTextTest, CaptionKeepsTheLastCharactersOfALongTranscript)
{
    // The limit is 80 characters: 80 pass unchanged, while 81 become three dots plus the last 77,
    // again 80 in all.
    const QString eighty(80, QLatin1Char('a'));
    EXPECT_EQ(ViewText::truncatedTranscript(eighty), eighty);
    const QString eightyOne = QStringLiteral("b") + eighty;
    EXPECT_EQ(ViewText::truncatedTranscript(eightyOne), QStringLiteral("...") + QString(77, QLatin1Char('a')));
    // Counted in what the user sees: 81 thumbs with a skin tone are 81 characters, 324 code units.
    QString thumbs;
    for (int i = 0; i < 81; ++i)
        thumbs += QStringLiteral("👍🏽");
    const QString shown = ViewText::truncatedTranscript(thumbs);
    EXPECT_TRUE(shown.startsWith("...👍🏽"));
    // Each thumb with its tone is two surrogate pairs, four UTF-16 units, so 77 kept thumbs plus
    // the dots make 3 + 308 = 311 units.
    EXPECT_EQ(shown.size(), 3 + 77 * 4);
    EXPECT_EQ(ViewText::truncatedTranscript(""), "");
}

class RecordingIndicatorViewTest : public ViewFixture {
protected:
    RecordingIndicatorViewTest()
    {
        controller.toggleRecording();
        waitFor([this] { return controller.isRecording(); });
        window.show();
        settle();
    }
    ~RecordingIndicatorViewTest() override
    {
        controller.stopRecordingAndTranscribe();
        waitForIdle();
    }

    QQuickItem* bar(int index) { return item(window, "waveform")->childItems().at(index); }

    RecordingIndicatorWindow window{recorder, controller};
};

TEST_F(RecordingIndicatorViewTest, CaptionShowsOnlyWithATranscriptAndFollowsIt)
{
    EXPECT_FALSE(shows(window, "caption"));
    controller.setCurrentTranscript("hello there");
    settle();
    EXPECT_TRUE(shows(window, "caption"));
    EXPECT_EQ(text(window, "captionText"), "hello there");
    controller.setCurrentTranscript(QString(81, QLatin1Char('x')));
    settle();
    EXPECT_EQ(text(window, "captionText"), "..." + QString(77, QLatin1Char('x')));
    // The window grows to hold a caption of two lines, and shrinks back.
    controller.setCurrentTranscript(QString(60, QLatin1Char('w')).replace(5, 1, " "));
    // Sixty characters with a space at index 5 let the caption wrap onto a second line; the height
    // follows later, hence the waits, and 80 is the height it returns to with no caption.
    EXPECT_TRUE(
        waitFor([&] { return window.height() > 80 && window.height() >= window.rootObject()->implicitHeight(); }));
    controller.setCurrentTranscript("");
    EXPECT_TRUE(waitFor([&] { return window.height() == 80; }));
}

TEST_F(RecordingIndicatorViewTest, BarsDotAndLabelFollowLevelPhaseAndHover)
{
    // heightFor takes level, index and phase as arguments, so one bar can answer for any position:
    // at index 0, level 0 gives 7 and level 1 gives 27, and at level 0 the rows for indices 1 to 6
    // rise and then fall.
    const struct {
        double level;
        int index;
        double phase;
        double height;
    } heights[] = {
        {0.0, 0, 0.0, 7.0},   {1.0, 0, 0.0, 27.0},  {0.5, 0, 0.5, 20.0},  {0.0, 0, 1.5, 4.0},   {0.0, 1, 0.0, 8.438},
        {0.0, 2, 0.0, 9.524}, {0.0, 3, 0.0, 9.992}, {0.0, 4, 0.0, 9.728}, {0.0, 5, 0.0, 8.795}, {0.0, 6, 0.0, 7.423},
    };
    for (const auto& h : heights) {
        QVariant height;
        QMetaObject::invokeMethod(bar(0), "heightFor", Q_RETURN_ARG(QVariant, height), Q_ARG(QVariant, h.level),
                                  Q_ARG(QVariant, h.index), Q_ARG(QVariant, h.phase));
        EXPECT_NEAR(height.toDouble(), h.height, 0.001) << h.level << " " << h.index << " " << h.phase;
    }

    // The dot's opacity steps with whole units of the phase: 1 below 1, 0.5 from 1 up to just
    // below 2, and 1 again at 2.
    const struct {
        double phase;
        double opacity;
    } dots[] = {{0.0, 1.0}, {0.99, 1.0}, {1.0, 0.5}, {1.99, 0.5}, {2.0, 1.0}};
    QObject* view = window.rootObject();
    for (const auto& d : dots) {
        view->setProperty("animationPhase", d.phase);
        EXPECT_DOUBLE_EQ(item(window, "dot")->opacity(), d.opacity) << d.phase;
    }

    EXPECT_EQ(text(window, "label"), "Recording...");
    view->setProperty("isHovering", true);
    EXPECT_EQ(text(window, "label"), "Click to Stop");
    EXPECT_EQ(item(window, "clickArea")->property("cursorShape").toInt(), int(Qt::PointingHandCursor));
}

TEST_F(RecordingIndicatorViewTest, OneClickStopsTheRecordingOnce)
{
    // The click point is 20, 10 inside the pill, mapped into window coordinates for the mouse
    // event.
    const QPoint pill = item(window, "pill")->mapToScene(QPointF(20, 10)).toPoint();
    QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, pill);
    // The click stops the recording at once, before any event loop turn, and leaves transcription
    // running.
    EXPECT_FALSE(controller.isRecording());
    EXPECT_TRUE(controller.isTranscribing());
    ASSERT_TRUE(waitForIdle());
    QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, pill);  // nothing left to stop
    EXPECT_FALSE(controller.isTranscribing());
    // Only one delivery reaches the fixture's list, so the second click started nothing.
    EXPECT_EQ(delivered(), QStringList{"insert final text"});
}

}  // namespace
