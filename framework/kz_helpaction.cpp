/*
 * Forwards QAction's plain triggered signal as triggered(QString), carrying the stored help file
 * path.
 */
#include "kz_helpaction.h"

KZ_HelpAction::KZ_HelpAction(QString helpFile, QString text, QObject *parent)
    : QAction(text, parent)
    , m_qsHelpFile(helpFile)
{
    connect(this, SIGNAL(triggered()), this, SLOT(triggeredPrivate()));
}

void KZ_HelpAction::triggeredPrivate()
{
    emit triggered(m_qsHelpFile);
}
