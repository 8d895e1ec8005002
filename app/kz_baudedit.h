#ifndef KZ_BAUDEDIT_H
#define KZ_BAUDEDIT_H

#include <QLineEdit>

// The window's baud rate field. The toolkit reports the end of an edit
// (editingFinished) only for a text its validator accepts; this field also
// reports an edit that ends, by Enter or by leaving the field, with a text the
// validator does not accept (editingRejected), so that such a text is applied
// as well.
class KZ_baudEdit : public QLineEdit
{
    Q_OBJECT
public:
    explicit KZ_baudEdit(const QString &text, QWidget *parent = nullptr);

signals:
    void editingRejected();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
};

#endif // KZ_BAUDEDIT_H
