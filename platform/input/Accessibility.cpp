#include "Accessibility.h"

QString accessibilityErrorName(AXError error)
{
    switch (error) {
    case AXError::success: return QStringLiteral("success");
    case AXError::failure: return QStringLiteral("failure");
    case AXError::attributeUnsupported: return QStringLiteral("attributeUnsupported");
    case AXError::noValue: return QStringLiteral("noValue");
    case AXError::cannotComplete: return QStringLiteral("cannotComplete");
    case AXError::apiDisabled: return QStringLiteral("apiDisabled");
    }
    return QStringLiteral("failure");
}
