#pragma once
// STUB (monitor owner)
#include <QPlainTextEdit>
class MonitorMemo : public QPlainTextEdit
{
    Q_OBJECT
public:
    explicit MonitorMemo(QWidget *parent = nullptr) : QPlainTextEdit(parent) {}
    void typeChar(unsigned char byte) { if (byte != 13 && byte != 0) insertPlainText(QString(QChar(byte))); }
};
