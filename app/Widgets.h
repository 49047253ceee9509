#pragma once
// STUB (layout owner): the control kinds Qt has no exact match for.
#include <QGroupBox>
#include <QLabel>
#include <QWidget>

// Window-level settings the form description cannot hold (frame size, icon, tab row).
void prepareMainWindow(QWidget *form);

class TRadioGroup : public QGroupBox
{
    Q_OBJECT
public:
    explicit TRadioGroup(QWidget *parent = nullptr) : QGroupBox(parent) {}
    int ItemIndex() const { return -1; }
signals:
    void clicked();
};

class TClickLabel : public QLabel
{
    Q_OBJECT
public:
    explicit TClickLabel(QWidget *parent = nullptr) : QLabel(parent) {}
signals:
    void clicked();
};

class TGauge : public QWidget
{
    Q_OBJECT
public:
    explicit TGauge(QWidget *parent = nullptr) : QWidget(parent) {}
    int MaxValue() const { return m_max; }
    void setMaxValue(int v) { m_max = v; }
    int Progress() const { return m_progress; }
    void setProgress(int v) { if (v >= 0 && v <= m_max) m_progress = v; }
private:
    int m_max = 100;
    int m_progress = 0;
};
