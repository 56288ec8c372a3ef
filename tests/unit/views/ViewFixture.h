#pragma once

#include "unit/controller/DictationFixture.h"

#include <QCoreApplication>
#include <QQuickItem>
#include <QQuickView>

// A view on the real objects it shows, each on the substitutes of the dictation fixture.
class ViewFixture : public DictationFixture {
protected:
    static QQuickItem* item(QQuickView& window, const char* name)
    {
        QQuickItem* found = window.rootObject() ? window.rootObject()->findChild<QQuickItem*>(name) : nullptr;
        EXPECT_NE(found, nullptr) << "no item " << name;
        return found;
    }

    // Visible on the screen: the item and every item above it.
    static bool shows(QQuickView& window, const char* name)
    {
        QQuickItem* found = item(window, name);
        return found && found->isVisible();
    }

    static QString text(QQuickView& window, const char* name)
    {
        QQuickItem* found = item(window, name);
        return found ? found->property("text").toString() : QString();
    }

    static void settle() { QCoreApplication::processEvents(); }
};
