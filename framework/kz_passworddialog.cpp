/*
 * Shows a label, a masked line edit and two buttons, and compares the entered text with the
 * password given through either setter. OK emits passwordOk or passwordFailed by that comparison;
 * Cancel always emits passwordFailed; both hide the dialog. exec() clears the previous outcome
 * first, so isAccepted() reflects only the current run.
 */
#include "kz_passworddialog.h"

#include "kz_crypto.h"
#include "kz_string.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

KZ_passwordDialog::KZ_passwordDialog(QWidget *parent)
    : QDialog(parent)
{
    // "请输入密码：", "确认", "取消"
    m_label = new QLabel(KZ_STRING::gb2312Text("\xC7\xEB\xCA\xE4\xC8\xEB\xC3\xDC\xC2\xEB\xA3\xBA"),
                         this);
    m_passwordEdit = new QLineEdit(this);
    m_passwordEdit->setEchoMode(QLineEdit::Password);
    m_okButton = new QPushButton(KZ_STRING::gb2312Text("\xC8\xB7\xC8\xCF"), this);
    m_cancelButton = new QPushButton(KZ_STRING::gb2312Text("\xC8\xA1\xCF\xFB"), this);

    auto *inputRow = new QHBoxLayout;
    inputRow->addStretch();
    inputRow->addWidget(m_label);
    inputRow->addWidget(m_passwordEdit);
    inputRow->addStretch();
    auto *buttonRow = new QHBoxLayout;
    buttonRow->addStretch();
    buttonRow->addWidget(m_okButton);
    buttonRow->addWidget(m_cancelButton);
    buttonRow->addStretch();
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(inputRow);
    layout->addLayout(buttonRow);

    // Queued, so the slots run on a later turn of the event loop, after the button has finished
    // handling the click.
    connect(m_okButton, SIGNAL(clicked()), this, SLOT(okClicked()), Qt::QueuedConnection);
    connect(m_cancelButton, SIGNAL(clicked()), this, SLOT(cancelClicked()), Qt::QueuedConnection);
}

void KZ_passwordDialog::setPasswordCipherText(QString qsText)
{
    m_qsPassword = kz_crypto::decode_cipher_text(qsText);
}

void KZ_passwordDialog::setPasswordPlainText(QString qsText)
{
    m_qsPassword = qsText;
}

void KZ_passwordDialog::okClicked()
{
    if (m_passwordEdit->text() == m_qsPassword) {
        m_bAccepted = true;
        emit passwordOk();
    } else {
        m_bAccepted = false;
        emit passwordFailed();
    }
    // The dialog is hidden rather than accepted or rejected, so exec()'s return value does not
    // carry the outcome; isAccepted() and the two signals do.
    hide();
}

void KZ_passwordDialog::cancelClicked()
{
    m_bAccepted = false;
    emit passwordFailed();
    hide();
}

int KZ_passwordDialog::exec()
{
    m_bAccepted = false;
    return QDialog::exec();
}
