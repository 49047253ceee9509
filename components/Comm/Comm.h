#pragma once
// STUB: the serial component's owner replaces this file; the signatures below are what the
// form uses and must stay.
#include <QObject>
#include <functional>
#include <memory>

class CommDriver;

class TComm : public QObject
{
    Q_OBJECT
public:
    enum class TPort : quint8 { tptNone, tptOne, tptTwo, tptThree, tptFour, tptFive, tptSix, tptSeven, tptEight };
    Q_ENUM(TPort)
    using TNotifyReceiveEvent = std::function<void(QObject *Sender, quint16 Count)>;

    explicit TComm(QObject *owner = nullptr);
    TComm(QObject *owner, std::unique_ptr<CommDriver> driver);
    ~TComm() override;

    TPort Port() const { return m_port; }
    void setPort(TPort port) { m_port = port; }
    void setOnReceive(TNotifyReceiveEvent handler) { m_onReceive = std::move(handler); }
    void Loaded() {}
    void Write(const void *, quint16) {}
    int Read(void *, quint16) { return 0; }
    bool errorFlag() const { return false; }

private:
    TPort m_port = TPort::tptNone;
    TNotifyReceiveEvent m_onReceive;
};
