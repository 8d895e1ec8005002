#ifndef KZ_CHANNELCOMBO_H
#define KZ_CHANNELCOMBO_H

#include <QComboBox>
#include <QString>

class QFontMetrics;

// The window's channel combo. Its size does not follow its entries: a port
// entry too long for the field moves nothing in the window. Such an entry
// is shortened on display only: its port name and its "(description)" each
// in their middle, a part that fits keeping its room, so that two ports
// whose names differ near their end stay apart. The list is at least as
// wide as its widest entry needs, in every style (some styles make it only
// as wide as the field), kept on the screen where the screen is wide enough;
// the current entry's whole text is the tool tip.
// The items keep their whole texts: findText(), currentText() and the
// stored setting see them unchanged.
class KZ_channelCombo : public QComboBox
{
    Q_OBJECT
public:
    explicit KZ_channelCombo(QWidget *parent = nullptr);

    // The current text as the field shows it.
    QString displayText() const;
    // The toolkit's hints with the width of an empty field.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    void showPopup() override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // text shortened to width pixels of metrics, as the field shows it.
    static QString shortened(const QString &text, const QFontMetrics &metrics, int width);
    QSize withoutEntries(const QSize &hint) const;
    QRect textRect() const;
};

#endif // KZ_CHANNELCOMBO_H
