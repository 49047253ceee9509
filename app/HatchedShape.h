// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QColor>
#include <QWidget>

// A filled figure: a rounded rectangle with a hatched fill and no outline.
class HatchedShape : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QColor BrushColor READ BrushColor WRITE setBrushColor)
public:
    explicit HatchedShape(QWidget *parent = nullptr);
    QColor BrushColor() const { return m_brushColor; }
    void setBrushColor(const QColor &color);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_brushColor = Qt::white;
};
