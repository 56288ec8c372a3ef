/*
 * Helpers shared by view tests. They find QML items by object name, read their visibility and
 * text, and let pending events run. They also build a settings window's content from real services
 * wired to the dictation fixture's fakes, plus a recording hotkey facility and a scripted
 * synthesizer.
 */
#pragma once

#include "support/DictationFixture.h"

#include "fakes/RecordingHotKeyFacility.h"
#include "fakes/ScriptedSpeechSynthesizer.h"

#include "Services/AutostartEntry.h"
#include "Services/HotkeyManager.h"
#include "Views/HotkeyCapture.h"
#include "Views/SettingsLinks.h"
#include "Views/TranscriptionSelfTest.h"
#include "Windows/SettingsWindow.h"

#include <QCoreApplication>
#include <QQuickItem>
#include <QQuickView>

// A view on the real objects it shows, each on the substitutes of the dictation fixture.
class ViewFixture : public DictationFixture {
protected:
    static QQuickItem* item(QQuickView& window, const char* name)
    {
        QQuickItem* found = window.rootObject() ? window.rootObject()->findChild<QQuickItem*>(name) : nullptr;
        // A missing item fails the test, but the run goes on with null returned, and shows and
        // text then give false and an empty string.
        EXPECT_NE(found, nullptr) << "no item " << name;
        return found;
    }

    // Visible on the screen: the item and every item above it.
    static bool shows(QQuickView& window, const char* name)
    {
        QQuickItem* found = item(window, name);
        // isVisible gives the effective visibility, which is false when any ancestor is hidden.
        return found && found->isVisible();
    }

    static QString text(QQuickView& window, const char* name)
    {
        QQuickItem* found = item(window, name);
        return found ? found->property("text").toString() : QString();
    }

    // Runs only the events already pending, once; changes that take longer need waitFor.
    static void settle() { QCoreApplication::processEvents(); }

    // What a settings window shows, on `service` and this fixture's substitutes.
    SettingsWindow::Content settingsContent(TranscriptionService& service)
    {
        // The last two callbacks of the insertion platform do nothing here.
        return {
            AppSettings::shared(),
            service,
            std::make_unique<TextInsertionService>(
                TextInsertionService::Platform{trust, accessibility, keyboard, pasteboard, clipboardRestore, [](int) {},
                                               [](int, std::function<void()>) {}}),
            std::make_unique<HotkeyCapture>(hotkeys),
            std::make_unique<TranscriptionSelfTest>(service, synthesizer),
            std::make_unique<SettingsLinks>(workspace),
            std::make_unique<AutostartEntry>("/usr/bin/murlo"),
        };
    }

    RecordingHotKeyFacility hotKeyFacility;
    // Declared after the facility it is built on, so the facility exists first.
    HotkeyManager hotkeys{hotKeyFacility};
    ScriptedSpeechSynthesizer synthesizer;
};
