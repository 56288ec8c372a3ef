#pragma once

class QQmlEngine;

// The one QML engine all of Murlo's windows share: the views' symbols, the "ViewText" singleton
// and the Fusion style. Created on first use, on the main thread.
QQmlEngine& viewEngine();
