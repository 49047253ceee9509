// Script upload: a file goes to the unit one byte per command, through the same sender as
// every other command, up to the first Ctrl-Z.

#include "Kavelwin.h"
#include "ui_Kavelwin.h"

#include "OpenDialog.h"

#include "SoundFX.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <cerrno>
#include <climits>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kEndOfScript = 26; // Ctrl-Z
constexpr size_t kReadChunk = 4096;

// The unit's operators know these messages; the system's error number maps onto them.
[[noreturn]] void raiseFileError(int error, const QByteArray &path)
{
    switch (error) {
    case ENOENT: {
        // A missing folder on the way is a bad name, a missing last part a missing file.
        const QByteArray folder = QFile::encodeName(QFileInfo(QFile::decodeName(path)).absolutePath());
        struct stat st{};
        if (::stat(folder.constData(), &st) == 0 && S_ISDIR(st.st_mode))
            throw std::runtime_error("File not found");
        throw std::runtime_error("Invalid filename");
    }
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        throw std::runtime_error("Invalid filename");
    case EMFILE:
    case ENFILE:
        throw std::runtime_error("Too many open files");
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY:
        throw std::runtime_error("File access denied");
    case ENODEV:
    case ENXIO:
        throw std::runtime_error("Invalid drive");
    default:
        throw std::runtime_error("I/O error " + std::to_string(error));
    }
}

class ScriptFile
{
public:
    explicit ScriptFile(const QString &name)
        : m_path(QFile::encodeName(name))
    {
        // O_NONBLOCK: a FIFO picked in the dialog must not freeze the window in open().
        m_fd = ::open(m_path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (m_fd < 0)
            raiseFileError(errno, m_path);
        struct stat st{};
        if (::fstat(m_fd, &st) != 0)
            raiseFileError(errno, m_path);
        // Only ordinary files are scripts; a device or a pipe would stream forever.
        if (!S_ISREG(st.st_mode))
            raiseFileError(S_ISDIR(st.st_mode) ? EISDIR : EACCES, m_path);
        m_size = st.st_size;
    }
    ~ScriptFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ScriptFile(const ScriptFile &) = delete;
    ScriptFile &operator=(const ScriptFile &) = delete;

    qint64 size() const { return m_size; }

    // The next byte, or -1 at the end.
    int next()
    {
        if (m_pos == m_filled) {
            ssize_t got;
            do
                got = ::read(m_fd, m_buffer, sizeof m_buffer);
            while (got < 0 && errno == EINTR);
            if (got < 0)
                raiseFileError(errno, m_path);
            if (got == 0)
                return -1;
            m_filled = size_t(got);
            m_pos = 0;
        }
        return static_cast<unsigned char>(m_buffer[m_pos++]);
    }

    void close()
    {
        const int fd = m_fd;
        m_fd = -1;
        if (::close(fd) != 0 && errno != EINTR)
            raiseFileError(errno, m_path);
    }

private:
    QByteArray m_path;
    int m_fd = -1;
    qint64 m_size = 0;
    char m_buffer[kReadChunk];
    size_t m_pos = 0;
    size_t m_filled = 0;
};

// Script files travel between machines whose file systems ignore case, so the fixed names
// are matched ignoring case.
QString findFixedScript(const QString &name)
{
    if (QFileInfo(name).isFile())
        return name;
    const QStringList entries = QDir::current().entryList(QDir::Files, QDir::Name);
    for (const QString &entry : entries) {
        if (entry.compare(name, Qt::CaseInsensitive) == 0)
            return entry;
    }
    return {};
}

int gaugeValue(qint64 value)
{
    return int(std::min<qint64>(value, INT_MAX));
}

} // namespace

void TForm1::connectUpload()
{
    bind(ui->Button21, &QPushButton::clicked, &TForm1::Button21Click);
    bind(ui->Button63, &QPushButton::clicked, &TForm1::Button63Click);
    bind(ui->Button66, &QPushButton::clicked, &TForm1::Button66Click);
    bind(ui->Button67, &QPushButton::clicked, &TForm1::Button67Click);
    bind(ui->Button68, &QPushButton::clicked, &TForm1::Button68Click);
    bind(ui->Button69, &QPushButton::clicked, &TForm1::Button69Click);
    bind(ui->Button70, &QPushButton::clicked, &TForm1::Button70Click);
    bind(ui->Button71, &QPushButton::clicked, &TForm1::Button71Click);
}

void TForm1::uploadScript(const QString &fixedName)
{
    ui->Gauge1->setProgress(0);

    QString fileName;
    if (fixedName.isEmpty()) {
        if (!OpenDialog1->Execute())
            return;
        fileName = OpenDialog1->FileName();
    } else {
        fileName = findFixedScript(fixedName);
        if (fileName.isEmpty()) {
            showMessage(QStringLiteral("File %1 not found !").arg(fixedName));
            return;
        }
    }

    ScriptFile script(fileName);
    ui->Gauge1->setMaxValue(gaugeValue(script.size()));

    qint64 sent = 0;
    for (int byte = script.next(); byte >= 0 && byte != kEndOfScript; byte = script.next()) {
        const char character = char(byte);
        CommandBuffer = QByteArrayView(&character, 1);
        Poslji1(this);
        ++sent;
        if (ui->CheckBox16->isChecked())
            ui->Gauge1->setProgress(gaugeValue(sent));
    }
    script.close();

    // A timer still running from an earlier upload keeps its own four seconds.
    if (!Timer1->isActive())
        Timer1->start();
    SoundFX1->Play();
}

void TForm1::Button21Click(QObject *)
{
    uploadScript({});
}

void TForm1::Button63Click(QObject *)
{
    uploadScript({});
}

void TForm1::Button66Click(QObject *)
{
    uploadScript(QStringLiteral("KAVEL1.IMG"));
}

void TForm1::Button67Click(QObject *)
{
    uploadScript(QStringLiteral("KAVEL2.IMG"));
}

void TForm1::Button68Click(QObject *)
{
    uploadScript(QStringLiteral("KAVEL3.IMG"));
}

void TForm1::Button69Click(QObject *)
{
    uploadScript(QStringLiteral("KAVEL4.IMG"));
}

void TForm1::Button70Click(QObject *)
{
    uploadScript(QStringLiteral("KAVEL5.IMG"));
}

void TForm1::Button71Click(QObject *)
{
    uploadScript(QStringLiteral("KAVEL6.IMG"));
}

void TForm1::Timer1Timer(QObject *)
{
    ui->Gauge1->setProgress(0);
    Timer1->stop();
}
