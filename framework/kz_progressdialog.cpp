/*
 * Puts a cyan, centred KZ_PROGRESS_BAR in a dialog, passes text and percentages through to it, and
 * ends the dialog with a download's error code.
 */
#include "kz_progressdialog.h"

#include "kz_progress_bar.h"

#include <QVBoxLayout>

KZ_progressDialog::KZ_progressDialog(QWidget *parent)
    : QDialog(parent)
{
    m_progressBar = new KZ_PROGRESS_BAR(KZ_PROGRESS_BAR::cyanCenterStyle, this);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_progressBar);
    setMinimumWidth(351);
    m_progressBar->setText(tr("Downloading..."));
}

void KZ_progressDialog::setText(QString qsText)
{
    m_progressBar->setText(qsText);
}

void KZ_progressDialog::setProgress(uint u32Progress)
{
    m_progressBar->setProgress(u32Progress);
}

void KZ_progressDialog::setProgress(uint u32Progress, QString qsText)
{
    m_progressBar->setProgress(u32Progress, qsText);
}

void KZ_progressDialog::downloadFinished(int i32Error, QString qsErrorMessage)
{
    Q_UNUSED(qsErrorMessage)
    done(i32Error);
}
