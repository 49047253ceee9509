// SPDX-License-Identifier: GPL-3.0-or-later
#include "RadioGroup.h"

#include "FullClickRadioButton.h"

#include <QMouseEvent>

#include <algorithm>

// Shows a column of radio buttons and reports only what the user does. setItems builds the
// buttons, and each click goes to itemClicked, which emits clicked() when the choice has really
// changed; a left click on the group itself emits it directly. m_chosen holds the last known
// choice, because a button is already checked when its click arrives. Choices set by code update
// m_chosen silently, and a change of size or font lays the column out again.
RadioGroup::RadioGroup(QWidget *parent)
    : QGroupBox(parent)
{
}

QStringList RadioGroup::Items() const
{
    QStringList texts;
    for (const QRadioButton *button : m_items)
        texts.append(button->text());
    return texts;
}

void RadioGroup::setItems(const QStringList &items)
{
    qDeleteAll(m_items);
    m_items.clear();
    m_chosen = -1;
    for (const QString &text : items) {
        auto *button = new FullClickRadioButton(text, this);
        // The name is built from the group's own, so the group must be named first: the third item
        // of "Mode" becomes "Mode_item2".
        button->setObjectName(QStringLiteral("%1_item%2").arg(objectName()).arg(m_items.size()));
        connect(button, &QRadioButton::clicked, this, [this, index = int(m_items.size())] { itemClicked(index); });
        m_items.append(button);
        button->show();
    }
    // Items follow the group in the tab order, top to bottom.
    setFocusProxy(m_items.isEmpty() ? nullptr : m_items.first());
    setFocusPolicy(m_items.isEmpty() ? Qt::NoFocus : Qt::TabFocus);
    arrangeItems();
}

int RadioGroup::ItemIndex() const
{
    for (qsizetype i = 0; i < m_items.size(); ++i) {
        if (m_items.at(i)->isChecked())
            return int(i);
    }
    return -1;
}

void RadioGroup::setItemIndex(int index)
{
    for (qsizetype i = 0; i < m_items.size(); ++i) {
        QRadioButton *button = m_items.at(i);
        // Exclusive buttons refuse to be unchecked one by one.
        button->setAutoExclusive(false);
        // With -1, or an index past the end, no button matches and all are cleared. setChecked
        // does not emit clicked, so itemClicked stays out of it.
        button->setChecked(i == index);
        button->setAutoExclusive(true);
    }
    m_chosen = ItemIndex();
}

void RadioGroup::itemClicked(int index)
{
    if (index == m_chosen || !m_items.at(index)->isChecked())
        return;
    m_chosen = index;
    emit clicked();
}

QRadioButton *RadioGroup::item(int index) const
{
    return index >= 0 && index < m_items.size() ? m_items.at(index) : nullptr;
}

void RadioGroup::resizeEvent(QResizeEvent *event)
{
    QGroupBox::resizeEvent(event);
    arrangeItems();
}

void RadioGroup::changeEvent(QEvent *event)
{
    QGroupBox::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        arrangeItems();
}

void RadioGroup::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        event->accept();
    else
        QGroupBox::mousePressEvent(event);
}

void RadioGroup::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        event->accept();
        emit clicked();
        return;
    }
    QGroupBox::mouseReleaseEvent(event);
}

void RadioGroup::arrangeItems()
{
    if (m_items.isEmpty())
        return;
    // The items share the room under the caption evenly, any spare pixels split above and below.
    const int caption = fontMetrics().height();
    // At height 100 with a 16 pixel caption, four items share 79 pixels: 19 each, with 3 to spare,
    // so the first starts at 18.
    const int room = std::max(0, height() - caption - 5);
    const int count = int(m_items.size());
    const int itemHeight = room / count;
    const int top = caption + 1 + (room % count) / 2;
    const int left = 8;
    const int itemWidth = std::max(0, width() - left - 4);
    for (int i = 0; i < count; ++i)
        m_items.at(i)->setGeometry(left, top + i * itemHeight, itemWidth, itemHeight);
}
