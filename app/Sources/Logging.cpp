/*
 * Defines the four categories, each enabled from info level up.
 */
#include "Logging.hpp"

Q_LOGGING_CATEGORY(lcProcess, "process", QtInfoMsg)
Q_LOGGING_CATEGORY(lcMain, "main", QtInfoMsg)
Q_LOGGING_CATEGORY(lcAudio, "audio", QtInfoMsg)
Q_LOGGING_CATEGORY(lcUi, "ui", QtInfoMsg)
