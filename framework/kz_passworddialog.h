#ifndef KZ_PASSWORDDIALOG_H
#define KZ_PASSWORDDIALOG_H

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

// Modal password prompt; isAccepted() tells whether the entered text equalled
// the expected password.
class KZ_passwordDialog : public QDialog
{
    Q_OBJECT
public:
    explicit KZ_passwordDialog(QWidget *parent = nullptr);

    bool isAccepted() const { return m_bAccepted; }
    QLineEdit *passwordEdit() const { return m_passwordEdit; }

signals:
    void passwordOk();
    void passwordFailed();

public slots:
    // Expected password given as a cipher text (kz_crypto::decode_cipher_text).
    void setPasswordCipherText(QString qsText);
    void setPasswordPlainText(QString qsText);
    void okClicked();
    void cancelClicked();
    int exec() override;

private:
    QString m_qsPassword;
    bool m_bAccepted = false;
    QLabel *m_label = nullptr;
    QLineEdit *m_passwordEdit = nullptr;
    QPushButton *m_okButton = nullptr;
    QPushButton *m_cancelButton = nullptr;
};

#endif // KZ_PASSWORDDIALOG_H
