#include "kz_lineedit.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

KZ_LINEEDIT::KZ_LINEEDIT(QWidget *parent)
    : QLineEdit(parent)
{
    setDragEnabled(true);
    setReadOnly(true);
    // A read-only line edit refuses drops unless told otherwise.
    setAcceptDrops(true);
}

void KZ_LINEEDIT::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasFormat(QStringLiteral("text/uri-list")))
        event->acceptProposedAction();
}

void KZ_LINEEDIT::dropEvent(QDropEvent *event)
{
    const QList<QUrl> urls = event->mimeData()->urls();
    if (urls.isEmpty())
        return;
    emit fileDrop(urls.first().toLocalFile());
    QStringList files;
    for (const QUrl &url : urls)
        files.append(url.toLocalFile());
    emit filesDrop(files);
}
