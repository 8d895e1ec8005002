/*
 * Defines the per-layer logging categories; each shows warnings and above by default, which any
 * logging rule overrides.
 */
#include "kz_log.h"

Q_LOGGING_CATEGORY(kzCommon, "kz.common", QtWarningMsg)
Q_LOGGING_CATEGORY(kzPlatform, "kz.platform", QtWarningMsg)
Q_LOGGING_CATEGORY(kzLink, "kz.link", QtWarningMsg)
Q_LOGGING_CATEGORY(kzFormats, "kz.formats", QtWarningMsg)
Q_LOGGING_CATEGORY(kzServer, "kz.server", QtWarningMsg)
Q_LOGGING_CATEGORY(kzFramework, "kz.framework", QtWarningMsg)
Q_LOGGING_CATEGORY(kzApp, "kz.app", QtWarningMsg)
Q_LOGGING_CATEGORY(kzCli, "kz.cli", QtWarningMsg)
