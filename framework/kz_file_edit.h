#ifndef KZ_FILE_EDIT_H
#define KZ_FILE_EDIT_H

#include "kz_common.h"

#include <QByteArray>
#include <QString>
#include <QWidget>

class KZ_LINEEDIT;
class QLabel;
class QLineEdit;
class QPushButton;

// One-row file chooser: label, read-only file-name field that accepts drops,
// "CheckSum:" label, checksum field, Open and Save buttons. A chosen file
// whose suffix matches the filter list is read whole and offered to the owner
// through fileContentNotify; a zero result accepts it (name and checksum
// shown), any other result clears both fields. The checksum field is as
// wide as a whole checksum text needs in its font.
class kz_file_edit : public QWidget, public kz_common
{
    Q_OBJECT
public:
    kz_file_edit(QString labelText, bool hideSave, QWidget *parent = nullptr);
    ~kz_file_edit() override;

    // Space-separated file patterns ("*.bin *.hex"); default "*.*". Returns 0.
    int setFileFilter(QString filter);

    // kz_chosen_file::checksumText.
    static QString checksumText(quint16 u16Crc, quint32 u32Crc, bool lowercase);
    static QString checksumText(const QByteArray &data, bool lowercase);

    KZ_LINEEDIT *fileNameEdit() const { return m_nameEdit; }
    QLineEdit *checksumEdit() const { return m_checksumEdit; }
    QLabel *label() const { return m_label; }
    QLabel *checksumLabel() const { return m_checksumLabel; }
    QPushButton *openButton() const { return m_openButton; }
    QPushButton *saveButton() const { return m_saveButton; }
    const QString &fileFilter() const { return m_qsFilter; }
    const QString &storedChecksumText() const { return m_qsChecksumText; }
    quint16 crc16() const { return m_u16Crc; }
    quint32 crc32() const { return m_u32Crc; }
    bool hasNoFile() const { return m_bNoFile; }

signals:
    int fileContentNotify(QByteArray qbaFileContent);
    int getFileContent(QByteArray &qbaFileContent);
    void setFileCrc(quint16 u16Crc, quint32 u32Crc);
    void setFileEditText(QString qsText);
    void setFileCrcEditText(QString qsText);
    void fileSavedOK(QString qsFileName);
    void currentFileNotify(QString qsFileName);
    void openClickStarted(bool bStarted = true);

public slots:
    void fileDroped(QString qsDropedFile);
    void fileOpenClicked();
    void fileSaveClicked();
    void setFileCrcSlot(quint16 u16Crc, quint32 u32Crc);
    void setFileEditTextSlot(QString qsText);
    void setFileCrcEditTextSlot(QString qsText);
    void setLabelText(QString text);
    void setCrcLabelText(QString text);
    void clearFile();
    void setCrcTextCase(bool bLowercase);
    void setPasswordCipherText(QString qsText);
    void setPasswordPlainText(QString qsText);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Fixes the checksum field's width to what its font and style need for
    // a whole checksum text.
    void fitChecksumWidth();
    // Runs the password dialog; false (after the "Invalid password!" box) when
    // the password was not entered correctly.
    bool passwordAccepted();
    void showCritical(const QString &text);
    // The checksum edit shows the text from its first character, the whole
    // text also as its tool tip.
    void showChecksum(const QString &text);

    QString m_qsPassword;
    bool m_bReentry = false;
    QLabel *m_label = nullptr;
    KZ_LINEEDIT *m_nameEdit = nullptr;
    QLabel *m_checksumLabel = nullptr;
    QLineEdit *m_checksumEdit = nullptr;
    QPushButton *m_openButton = nullptr;
    QPushButton *m_saveButton = nullptr;
    QString m_qsFilter;
    QString m_qsChecksumText;
    quint16 m_u16Crc = 0;
    quint32 m_u32Crc = 0;
    bool m_bNoFile = true;
    bool m_bLowercase = false;
    bool m_bCustomLabel = false;
    QString m_qsOpenFolderKey;
    QString m_qsSaveFolderKey;
};

#endif // KZ_FILE_EDIT_H
