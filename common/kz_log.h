#ifndef KZ_LOG_H
#define KZ_LOG_H

#include <QLoggingCategory>

// The diagnostics of each layer, one logging category per folder. Warnings
// and above are shown by default; debug and info lines only when a rule
// switches them on, for example QT_LOGGING_RULES="kz.*=true" (all of them)
// or "kz.formats.debug=true" (the format readers' texts). Any thread.
//
// The default levels are these declarations' own, so every rule source the
// toolkit reads overrides them, in both programs alike: QT_LOGGING_CONF, the
// user's QtProject/qtlogging.ini (under XDG_CONFIG_HOME), QT_LOGGING_RULES.
// No program calls QLoggingCategory::setFilterRules, whose rules would
// outrank the user's file.
//
// A warning is for what the operator must see and the window does not show;
// progress, probing and device events are debug or info lines. Bytes of a
// file or a device never reach a line as they are: KZ_STRING::printableBytes
// or KZ_STRING::printableText first.
Q_DECLARE_LOGGING_CATEGORY(kzCommon)
Q_DECLARE_LOGGING_CATEGORY(kzPlatform)
Q_DECLARE_LOGGING_CATEGORY(kzLink)
Q_DECLARE_LOGGING_CATEGORY(kzFormats)
Q_DECLARE_LOGGING_CATEGORY(kzServer)
Q_DECLARE_LOGGING_CATEGORY(kzFramework)
Q_DECLARE_LOGGING_CATEGORY(kzApp)
Q_DECLARE_LOGGING_CATEGORY(kzCli)

#endif // KZ_LOG_H
