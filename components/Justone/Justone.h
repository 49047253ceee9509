#pragma once
// STUB: the guard's owner replaces this file; the signatures below are what the form uses.
#include <QObject>
#include <QString>

// Thrown by TJustOne's constructor when another instance runs: main() catches it and ends
// the program with its exit code before anything is shown or opened.
struct EndProgram
{
    int exitCode = 0;
};

class TJustOne : public QObject
{
    Q_OBJECT
public:
    // key: empty means the per-user default; tests pass a key of their own.
    explicit TJustOne(QObject *owner = nullptr, const QString &key = {});
    ~TJustOne() override;
    QString About;
};
