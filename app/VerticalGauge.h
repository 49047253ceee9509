// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QWidget>

// A vertical progress bar, red on aqua, filling from the bottom; no text, no border.
class VerticalGauge : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(int MaxValue READ MaxValue WRITE setMaxValue)
    Q_PROPERTY(int Progress READ Progress WRITE setProgress)
public:
    explicit VerticalGauge(QWidget *parent = nullptr);
    int MaxValue() const { return m_max; }
    // A maximum below the progress takes the progress down with it; negative ones are ignored.
    void setMaxValue(int value);
    int Progress() const { return m_progress; }
    // Values outside 0..MaxValue are ignored.
    void setProgress(int value);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_max = 100;
    int m_progress = 0;
};
