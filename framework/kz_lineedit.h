#ifndef KZ_LINEEDIT_H
#define KZ_LINEEDIT_H

#include <QLineEdit>
#include <QStringList>

class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;

// Read-only line edit that accepts dropped files; a drop does not change its
// text but reports the files. A drag whose first URL is a local file and
// whose source offers a copy is accepted as a copy, whatever action the
// source proposes (the files are only read); any other drag is refused.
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
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
};

#endif // KZ_LINEEDIT_H
