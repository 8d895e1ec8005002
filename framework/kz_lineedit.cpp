#include "kz_lineedit.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

namespace {
// A drop that names a local file is taken, always as a copy: the chooser
// only reads the file, and a move would have the source remove it. A source
// that offers no copy is refused.
bool takeAsCopy(QDropEvent *event)
{
    const QList<QUrl> urls = event->mimeData()->urls();
    if (urls.isEmpty() || !urls.first().isLocalFile()
        || !(event->possibleActions() & Qt::CopyAction))
        return false;
    event->setDropAction(Qt::CopyAction);
    event->accept();
    return true;
}
} // namespace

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
    takeAsCopy(event);
}

void KZ_LINEEDIT::dragMoveEvent(QDragMoveEvent *event)
{
    takeAsCopy(event);
}

void KZ_LINEEDIT::dropEvent(QDropEvent *event)
{
    if (!takeAsCopy(event))
        return;
    const QList<QUrl> urls = event->mimeData()->urls();
    emit fileDrop(urls.first().toLocalFile());
    QStringList files;
    for (const QUrl &url : urls)
        files.append(url.toLocalFile());
    emit filesDrop(files);
}
