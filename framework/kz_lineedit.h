#ifndef KZ_LINEEDIT_H
#define KZ_LINEEDIT_H

#include <QLineEdit>
#include <QStringList>

class QDragEnterEvent;
class QDropEvent;

// Read-only line edit that accepts dropped files; a drop does not change its
// text but reports the files.
class KZ_LINEEDIT : public QLineEdit
{
    Q_OBJECT
public:
    explicit KZ_LINEEDIT(QWidget *parent = nullptr);

signals:
    // The first dropped file, then all of them in order.
    void fileDrop(QString);
    void filesDrop(QStringList);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;
};

#endif // KZ_LINEEDIT_H
