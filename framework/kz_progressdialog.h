/*
 * Declares a dialog whose slots pass text and percentages to its bar and whose downloadFinished
 * ends a running exec() with the download's error code as the result.
 */
#ifndef KZ_PROGRESSDIALOG_H
#define KZ_PROGRESSDIALOG_H

#include <QDialog>
#include <QString>

class KZ_PROGRESS_BAR;

// Modal download progress dialog; downloadFinished ends exec() with the code.
class KZ_progressDialog : public QDialog
{
    Q_OBJECT
public:
    explicit KZ_progressDialog(QWidget *parent = nullptr);

    KZ_PROGRESS_BAR *progressBar() const { return m_progressBar; }

public slots:
    void setText(QString qsText);
    void setProgress(uint u32Progress);
    void setProgress(uint u32Progress, QString qsText);
    void downloadFinished(int i32Error, QString qsErrorMessage);

private:
    KZ_PROGRESS_BAR *m_progressBar = nullptr;
};

#endif // KZ_PROGRESSDIALOG_H
