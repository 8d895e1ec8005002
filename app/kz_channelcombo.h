#ifndef KZ_CHANNELCOMBO_H
#define KZ_CHANNELCOMBO_H

#include <QComboBox>
#include <QString>

// The window's channel combo. An entry too long for the field is elided in
// the middle on display only (in the field and in the list), so that two
// ports whose paths differ near their end stay apart; the current entry's
// whole text is the tool tip. The items keep their whole texts: findText(),
// currentText() and the stored setting see them unchanged.
class KZ_channelCombo : public QComboBox
{
    Q_OBJECT
public:
    explicit KZ_channelCombo(QWidget *parent = nullptr);

    // The current text as the field shows it.
    QString displayText() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QRect textRect() const;
};

#endif // KZ_CHANNELCOMBO_H
