/*
 * Builds the one QML engine lazily, parented to the application instance so it is deleted with it.
 */
#include "ViewEngine.h"

#include "Views/SymbolImageProvider.h"
#include "Views/ViewText.h"

#include <QCoreApplication>
#include <QQmlEngine>
#include <QQuickStyle>

QQmlEngine& viewEngine()
{
    static QQmlEngine* engine = [] {
        // The style and the singleton are set up before the engine exists, inside the once-only
        // static initialiser.
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
        qmlRegisterSingletonType<ViewText>("Murlo", 1, 0, "ViewText",
                                           [](QQmlEngine*, QJSEngine*) -> QObject* { return new ViewText; });
        auto* made = new QQmlEngine(QCoreApplication::instance());
        made->addImageProvider(QStringLiteral("symbol"), new SymbolImageProvider);
        return made;
    }();
    return *engine;
}
