#pragma once
#include <QLoggingCategory>

// One category per source area. Debug output is off by default (the engine's
// every console line is logged at debug level); enable it with
// QT_LOGGING_RULES="process.debug=true".
Q_DECLARE_LOGGING_CATEGORY(lcProcess)
Q_DECLARE_LOGGING_CATEGORY(lcMain)
Q_DECLARE_LOGGING_CATEGORY(lcAudio)
Q_DECLARE_LOGGING_CATEGORY(lcUi)
