// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QGroupBox>
#include <QList>
#include <QRadioButton>
#include <QStringList>

// A captioned frame of radio buttons in one column, items top to bottom. Nothing is chosen
// until the user picks an item.
class RadioGroup : public QGroupBox
{
    Q_OBJECT
    Q_PROPERTY(QStringList Items READ Items WRITE setItems)
public:
    explicit RadioGroup(QWidget *parent = nullptr);

    QStringList Items() const;
    void setItems(const QStringList &items);

    int ItemIndex() const;
    // Programmatic choice; -1 clears it. Emits nothing, like every stored state.
    void setItemIndex(int index);

    QRadioButton *item(int index) const;

signals:
    // The user chose another item, or clicked the group's frame. A click on the item that is
    // already chosen changes nothing and says nothing.
    void clicked();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void arrangeItems();
    void itemClicked(int index);

    QList<QRadioButton *> m_items;
    int m_chosen = -1;
};
