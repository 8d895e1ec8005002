/*
 * Keeps the channel combo's size hints at the width of an empty field, paints the current text
 * shortened to the edit field's width, and widens the popup list after the toolkit has placed it.
 * paintEvent draws the frame and arrow from the full style option, then draws the label with its
 * text replaced by displayText(). displayText() passes the current text, the widget's font metrics
 * and textRect()'s width to shortened(). The items and currentText() are never altered; only the
 * painted label, the tool tip and the popup's geometry follow the entries.
 */
#include "kz_channelcombo.h"

#include <QAbstractItemView>
#include <QFontMetrics>
#include <QScreen>
#include <QStyleOptionComboBox>
#include <QStylePainter>

KZ_channelCombo::KZ_channelCombo(QWidget *parent)
    : QComboBox(parent)
{
    // Entries in the open list are also elided in their middle, for an entry still too wide once
    // the popup has been widened and kept on the screen.
    view()->setTextElideMode(Qt::ElideMiddle);
    // The tool tip follows every change of the current text, so the whole text stays readable
    // while the field shows it shortened.
    connect(this, &QComboBox::currentTextChanged, this, &QWidget::setToolTip);
}

QSize KZ_channelCombo::sizeHint() const
{
    // Both hints keep the toolkit's height and take only their width from withoutEntries().
    return withoutEntries(QComboBox::sizeHint());
}

QSize KZ_channelCombo::minimumSizeHint() const
{
    return withoutEntries(QComboBox::minimumSizeHint());
}

void KZ_channelCombo::showPopup()
{
    QComboBox::showPopup();
    // Widened by what the widest entry lacks; whatever surrounds the list's
    // viewport (frames, margins, scroll bar) stays as the style made it.
    QAbstractItemView *list = view();
    // The list's window is the popup; while it is still the combo's own window, the list was not
    // put into a popup and nothing is resized.
    QWidget *popup = list->window();
    if (popup == window())
        return; // not shown
    // Example: the widest entry needs 300 pixels and the viewport is 220 wide, so lacking is 80
    // and the popup grows by 80 while its frame and scroll bar keep their sizes.
    const int lacking = list->sizeHintForColumn(0) - list->viewport()->width();
    if (lacking <= 0)
        return;
    QRect frame = popup->geometry();
    frame.setWidth(frame.width() + lacking);
    if (const QScreen *screen = popup->screen()) {
        const QRect room = screen->availableGeometry();
        // Moved left when it runs past the screen's right edge, then right when that puts it past
        // the left edge; a popup wider than the screen thus starts at the left edge and still
        // overflows on the right.
        if (frame.right() > room.right())
            frame.moveRight(room.right());
        if (frame.left() < room.left())
            frame.moveLeft(room.left());
    }
    popup->setGeometry(frame);
}

QSize KZ_channelCombo::withoutEntries(const QSize &hint) const
{
    // The width of the style's frame and arrow around an empty field; the
    // minimum width and the layout give the rest.
    QStyleOptionComboBox option;
    initStyleOption(&option);
    // An empty content size makes the style return only its decoration, so no entry's width enters
    // the hint.
    const QSize empty = style()->sizeFromContents(QStyle::CT_ComboBox, &option, QSize(0, 0), this);
    return QSize(empty.width(), hint.height());
}

QRect KZ_channelCombo::textRect() const
{
    QStyleOptionComboBox option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField,
                                   this);
}

QString KZ_channelCombo::shortened(const QString &text, const QFontMetrics &metrics, int width)
{
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    const int paren = text.indexOf(QLatin1Char('('));
    // No '(' at all, or one at the very start that leaves no name, and the whole text is elided as
    // one piece.
    if (paren <= 0)
        return metrics.elidedText(text, Qt::ElideMiddle, width);
    const QString name = text.left(paren);
    const QString description = text.mid(paren);
    const int nameWidth = metrics.horizontalAdvance(name);
    const int descriptionWidth = metrics.horizontalAdvance(description);
    const int half = width / 2;
    // Example: width 200, name 60 wide, description 180 wide; the name is within the half of 100,
    // so it stays whole and the description is elided to 140.
    if (nameWidth <= half)
        return name + metrics.elidedText(description, Qt::ElideMiddle, width - nameWidth);
    if (descriptionWidth <= half)
        return metrics.elidedText(name, Qt::ElideMiddle, width - descriptionWidth) + description;
    // Both parts wider than half: the name gets half the width and the description the rest,
    // including any odd pixel.
    return metrics.elidedText(name, Qt::ElideMiddle, half)
        + metrics.elidedText(description, Qt::ElideMiddle, width - half);
}

QString KZ_channelCombo::displayText() const
{
    return shortened(currentText(), fontMetrics(), textRect().width());
}

void KZ_channelCombo::paintEvent(QPaintEvent *)
{
    // As the toolkit paints a combo that is not editable, with the text
    // shortened.
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    option.currentText = displayText();
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}
