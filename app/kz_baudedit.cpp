#include "kz_baudedit.h"

#include <QFocusEvent>
#include <QKeyEvent>

KZ_baudEdit::KZ_baudEdit(const QString &text, QWidget *parent)
    : QLineEdit(text, parent)
{
}

void KZ_baudEdit::keyPressEvent(QKeyEvent *event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    QLineEdit::keyPressEvent(event);
    if (enter && !hasAcceptableInput())
        emit editingRejected();
}

void KZ_baudEdit::focusOutEvent(QFocusEvent *event)
{
    QLineEdit::focusOutEvent(event);
    // As the toolkit's own end of editing: a popup (the field's context menu)
    // taking the focus does not end it.
    if (event->reason() != Qt::PopupFocusReason && !hasAcceptableInput())
        emit editingRejected();
}
