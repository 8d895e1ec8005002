/*
 * Builds a modal about box in code, one label row per line, and deletes it once it is closed.
 */
#include "kz_about.h"

#include <QDate>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
void addRow(QVBoxLayout *layout, QWidget *dialog, const QString &text)
{
    auto *row = new QHBoxLayout;
    row->addWidget(new QLabel(text, dialog));
    layout->addLayout(row);
}
} // namespace

void KZ_ABOUT::about(QWidget *parent, QString title, QStringList lines, QString buildTime)
{
    auto *dialog = new QDialog(parent);
    // The box takes its window title from the parent; with no parent it has none.
    if (parent)
        dialog->setWindowTitle(parent->windowTitle());

    auto *layout = new QVBoxLayout(dialog);
    QStringList shown;
    addRow(layout, dialog, title);
    // The title counts as already shown, so a line equal to it is skipped like a repeat or an
    // empty line.
    shown.append(title);
    for (const QString &line : lines) {
        if (line.isEmpty() || shown.contains(line))
            continue;
        addRow(layout, dialog, line);
        shown.append(line);
    }
    addRow(layout, dialog, tr("Built on ") + buildTime);
    addRow(layout, dialog,
           QStringLiteral("Copyright (C) %1 MORVA").arg(QDate::currentDate().year()));

    auto *closeButton = new QPushButton(tr("Close"), dialog);
    closeButton->setFixedWidth(60);
    connect(closeButton, SIGNAL(clicked()), dialog, SLOT(close()));
    auto *buttonRow = new QHBoxLayout;
    buttonRow->addWidget(closeButton);
    layout->addLayout(buttonRow);

    // exec blocks until the Close button's clicked signal closes the box. The dialog and its child
    // widgets are then deleted.
    dialog->exec();
    delete dialog;
}
