// SPDX-License-Identifier: GPL-3.0-or-later
#include "CommandLine.h"

#include "Com2Choice.h"
#include "CommandBuffer.h"
#include "ShellSend.h"

#include "FileName.h"
#include "LineAddress.h"
#include "Report.h"
#include "Sender.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QList>
#include <QMessageLogContext>

#include <algorithm>
#include <cstdio>
#include <clocale>
#include <cstdlib>
#include <optional>
#include <thread>

#include <iconv.h>
#include <langinfo.h>
#include <unistd.h>

namespace {
const QString kProgram = Report::programName();

// Options the application object takes for itself, with whether each has a value.
struct QtOption
{
    const char *name;
    bool hasValue;
};
constexpr QtOption kQtOptions[] = {
    {"platform", true}, {"platformpluginpath", true}, {"platformtheme", true}, {"plugin", true},
    {"display", true},  {"qwindowgeometry", true},    {"qwindowicon", true},   {"qwindowtitle", true},
    {"geometry", true}, {"style", true},              {"stylesheet", true},    {"session", true},
    {"name", true},     {"title", true},              {"reverse", false},      {"widgetcount", false},
};

// Text in the named character set, through iconv; nothing where it is none.
std::optional<QString> fromCharacterSet(const QByteArray &codeset, const QByteArray &text)
{
    const iconv_t converter = ::iconv_open("UTF-8", codeset.constData());
    if (converter == iconv_t(-1))
        return std::nullopt;
    QByteArray in(text);
    QByteArray out(in.size() * 4 + 4, '\0');
    char *from = in.data();
    size_t left = size_t(in.size());
    char *to = out.data();
    size_t room = size_t(out.size());
    const bool whole = ::iconv(converter, &from, &left, &to, &room) != size_t(-1) && left == 0;
    ::iconv_close(converter);
    if (!whole)
        return std::nullopt;
    return QString::fromUtf8(out.constData(), qsizetype(out.size() - qsizetype(room)));
}

// The text of --send as the user's terminal wrote it: the argument's bytes in the locale's
// character set. Where that is UTF-8 (or the C locale's ASCII, read as UTF-8 as Qt reads it) a
// byte that is no text is said; *error tells why there is none.
std::optional<QString> sendText(const QString &argument, QString *error)
{
    ::setlocale(LC_CTYPE, "");
    const QByteArray codeset(::nl_langinfo(CODESET));
    const QByteArray bytes = FileName::encode(argument);
    const bool utf8 = codeset.isEmpty() || codeset == "ANSI_X3.4-1968" || codeset.compare("UTF-8", Qt::CaseInsensitive) == 0;
    if (!utf8) {
        if (const std::optional<QString> text = fromCharacterSet(codeset, bytes))
            return text;
        *error = QStringLiteral("it is no text in the locale's character set (%1)").arg(QString::fromLatin1(codeset));
        return std::nullopt;
    }
    if (FileName::decode(bytes) == QString::fromUtf8(bytes))
        return argument;
    *error = QStringLiteral("it is no UTF-8 text, the locale's character set; a byte of its own is written \\xHH");
    return std::nullopt;
}

// Qt's options are spelt with one dash or two, the value after a blank or an equals sign.
QStringList withoutQtOptions(const QStringList &arguments)
{
    QStringList kept;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (i == 0 || !argument.startsWith(u'-') || argument == u"--") {
            kept.append(argument);
            continue;
        }
        QStringView name = QStringView(argument).sliced(argument.startsWith(u"--") ? 2 : 1);
        const bool inlineValue = name.contains(u'=');
        if (inlineValue)
            name = name.left(name.indexOf(u'='));
        bool isQt = false;
        for (const QtOption &option : kQtOptions) {
            if (name == QLatin1StringView(option.name)) {
                isQt = true;
                if (option.hasValue && !inlineValue)
                    ++i;
                break;
            }
        }
        if (!isQt)
            kept.append(argument);
    }
    return kept;
}

CommandLine failure(const QString &why)
{
    CommandLine result;
    result.action = CommandLine::Action::Fail;
    result.exitCode = 2;
    result.text = QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n").arg(kProgram, why);
    return result;
}
} // namespace

CommandLine parseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Control panel for the KAVEL video identifier and generator."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help"), QStringLiteral("help-all")},
                                  QStringLiteral("Displays help on commandline options."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Displays version information."));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("Use DEVICE for COM2, the unit's port (/dev/ttyUSB0, "
                                                 "/dev/serial/by-id/..., any serial device)."),
                                  QStringLiteral("DEVICE"));
    const QCommandLineOption log(QStringLiteral("log"),
                                 QStringLiteral("Append every command sent and every byte received to FILE."),
                                 QStringLiteral("FILE"));
    const QCommandLineOption record(QStringLiteral("record"),
                                    QStringLiteral("Record every byte that goes to the line into the script FILE "
                                                   "(replaced), for \"Send\", S1 to S6 or --send-file to replay."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption send(QStringLiteral("send"),
                                  QStringLiteral("Send TEXT as one command, without a click (\\r \\n \\t \\\\ \\xHH "
                                                 "stand for their bytes; at most %1 bytes). Repeatable.")
                                      .arg(CommandBuffer::Capacity),
                                  QStringLiteral("TEXT"));
    const QCommandLineOption sendFile(QStringLiteral("send-file"),
                                      QStringLiteral("Stream the script FILE as \"Send\" does (an ordinary file, "
                                                     "up to its first byte 26). Repeatable."),
                                      QStringLiteral("FILE"));
    const QCommandLineOption waitMs(QStringLiteral("wait-ms"),
                                    QStringLiteral("With no window running: after the last byte, wait N ms more "
                                                   "for the unit's reply, printed on standard output."),
                                    QStringLiteral("N"));
    // The relay is the far end of a line at a site.
    const QString siteScheme = LineAddress::scheme(LineAddress::Kind::Site);
    const QCommandLineOption relay(QStringLiteral("relay"),
                                   QStringLiteral("Be the program at a remote site: relay standard input to "
                                                  "DEVICE, every byte paced, and DEVICE to standard output. "
                                                  "The panel's %1 port starts it.")
                                       .arg(siteScheme),
                                   QStringLiteral("DEVICE"));
    const QCommandLineOption remoteProgram(QStringLiteral("remote-program"),
                                           QStringLiteral("Run PATH at the site of an %1 port, in place of "
                                                          "kavelwin.")
                                               .arg(siteScheme),
                                           QStringLiteral("PATH"));
    // The panel's own word to its relay, not the user's: its input marks where commands end.
    QCommandLineOption framed(QStringLiteral("framed"),
                              QStringLiteral("With --relay: the input is framed by the panel (command ends and "
                                             "keep-alives marked), and the relay says what it wrote."));
    framed.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOptions({help, version, port, log, record, send, sendFile, waitMs, relay, remoteProgram, framed});

    if (!parser.parse(withoutQtOptions(arguments)))
        return failure(parser.errorText());
    if (parser.isSet(help)) {
        CommandLine result;
        result.action = CommandLine::Action::Help;
        // Without an application object the parser cannot know the program's name.
        result.text = parser.helpText().replace(QStringLiteral("<executable_name>"), kProgram);
        return result;
    }
    if (parser.isSet(version)) {
        CommandLine result;
        result.action = CommandLine::Action::Version;
        result.text = QStringLiteral("%1 %2\n").arg(kProgram, QStringLiteral(KAVEL_VERSION));
        return result;
    }
    if (!parser.positionalArguments().isEmpty())
        return failure(QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().constFirst()));

    CommandLine result;
    result.port = parser.value(port);
    result.log = parser.value(log);
    result.record = parser.value(record);
    // The parser keeps each option's values apart; their order across options is read here.
    const QStringList plain = withoutQtOptions(arguments);
    for (qsizetype i = 1; i < plain.size(); ++i) {
        const QString &argument = plain.at(i);
        if (argument == u"--")
            break;
        for (const QString &name : {QStringLiteral("send"), QStringLiteral("send-file")}) {
            QString value;
            bool matched = false;
            for (const QString &spelling : {QStringLiteral("--") + name, QStringLiteral("-") + name}) {
                if (argument == spelling && i + 1 < plain.size()) {
                    value = plain.at(++i);
                    matched = true;
                } else if (argument.startsWith(spelling + u'=')) {
                    value = argument.mid(spelling.size() + 1);
                    matched = true;
                }
                if (matched)
                    break;
            }
            if (!matched)
                continue;
            SendItem item;
            if (name == u"send") {
                QString error;
                const std::optional<QString> text = sendText(value, &error);
                if (!text)
                    return failure(QStringLiteral("--send: %1.").arg(error));
                const std::optional<QByteArray> bytes = ShellSend::decodeCommand(*text, &error);
                if (!bytes)
                    return failure(QStringLiteral("--send '%1': %2.").arg(value, error));
                item.bytes = *bytes;
            } else {
                if (value.isEmpty())
                    return failure(QStringLiteral("--send-file needs a file."));
                item.kind = SendItem::Kind::Script;
                // The instance that sends it may run in another folder.
                item.path = QFileInfo(value).absoluteFilePath();
            }
            result.send.items.append(item);
            break;
        }
    }
    if (result.send.items.size() > ShellRequest::kMaxItems)
        return failure(QStringLiteral("at most %1 --send and --send-file options.").arg(ShellRequest::kMaxItems));
    if (parser.isSet(waitMs)) {
        bool ok = false;
        result.waitMs = parser.value(waitMs).toInt(&ok);
        if (!ok || result.waitMs < 0)
            return failure(QStringLiteral("--wait-ms needs a number of milliseconds."));
        if (result.send.items.isEmpty())
            return failure(QStringLiteral("--wait-ms goes with --send or --send-file."));
    }
    if (parser.isSet(port) && result.port.isEmpty())
        return failure(QStringLiteral("--port needs a device."));
    if (parser.isSet(log) && result.log.isEmpty())
        return failure(QStringLiteral("--log needs a file."));
    if (parser.isSet(record) && result.record.isEmpty())
        return failure(QStringLiteral("--record needs a file."));
    // A shell's bytes are the window's to record, or the shell's own script already.
    if (!result.record.isEmpty() && !result.send.items.isEmpty())
        return failure(QStringLiteral("--record is for the window, not with --send or --send-file."));
    if (parser.isSet(relay)) {
        const QString device = parser.value(relay);
        if (device.trimmed().isEmpty())
            return failure(QStringLiteral("--relay needs a device."));
        // The relay paces at the device itself; a remote line beyond it would bunch the bytes again.
        if (LineAddress::isRemote(device))
            return failure(QStringLiteral("--relay takes a device of this computer, not %1.").arg(device));
        // Its device is its own: the window's options and a shell's have no place beside it.
        for (const QCommandLineOption &other : {port, record, send, sendFile})
            if (parser.isSet(other))
                return failure(QStringLiteral("--relay goes without --%1.").arg(other.names().constFirst()));
        result.relay = fullDevicePath(device);
        result.framed = parser.isSet(framed);
    } else if (parser.isSet(framed)) {
        return failure(QStringLiteral("--framed goes with --relay."));
    }
    if (parser.isSet(remoteProgram)) {
        result.remoteProgram = parser.value(remoteProgram);
        if (result.remoteProgram.isEmpty())
            return failure(QStringLiteral("--remote-program needs a program."));
        const auto control = [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; };
        if (std::any_of(result.remoteProgram.begin(), result.remoteProgram.end(), control))
            return failure(QStringLiteral("--remote-program holds no control characters."));
    }
    return result;
}

CommandLine parseCommandLine(int argc, char *argv[])
{
    // The user's words come in the user's character set; only where that is neither UTF-8 nor
    // plain ASCII (the C locale) are they converted, the way the terminal wrote them.
    // File names are bytes: each argument is kept whole, and only the text of --send is read
    // in the locale's character set (sendText()).
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(FileName::decode(argv[i]));
    return parseCommandLine(arguments);
}

int finishCommandLine(const CommandLine &commandLine)
{
    const QByteArray text = commandLine.text.toLocal8Bit();
    std::FILE *stream = commandLine.action == CommandLine::Action::Fail ? stderr : stdout;
    std::fwrite(text.constData(), 1, size_t(text.size()), stream);
    std::fflush(stream);
    return commandLine.exitCode;
}

int finishVersion(const CommandLine &commandLine, int argc, char *argv[])
{
    // The bus's client wants an application object; no window, no line is opened.
    const QCoreApplication application(argc, argv);
    Sender::RealtimeAnswer answer;
    std::thread([&answer] { answer = Sender::askForRealtimeHere(); }).join();
    CommandLine shown = commandLine;
    shown.text += QStringLiteral("Pacing: %1\n").arg(answer.text);
    const int code = finishCommandLine(shown);
    // Qt's bus thread may still be reading the bus's greeting to the connection just asked
    // on, and the usual teardown would free the types it reads into under it. Nothing here
    // needs that teardown.
    std::fflush(nullptr);
    ::_exit(code);
}

namespace {
struct HeldMessage
{
    QtMsgType type;
    QByteArray category;
    QString text;
};
QList<HeldMessage> *heldMessages = nullptr;
QtMessageHandler previousHandler = nullptr;

[[noreturn]] void endWithoutDisplay()
{
    const QByteArray display = qgetenv("DISPLAY");
    Report::say(QStringLiteral("no display could be opened%1; start it from a desktop session")
                    .arg(display.isEmpty() ? QStringLiteral(" (DISPLAY is not set)")
                                           : QStringLiteral(" (DISPLAY=%1)").arg(QString::fromLocal8Bit(display))));
    std::_Exit(1);
}

void holdMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtFatalMsg)
        endWithoutDisplay();
    heldMessages->append({type, QByteArray(context.category ? context.category : ""), text});
}

// The platform Qt will try: -platform, else QT_QPA_PLATFORM, else its default.
QString platformName(int argc, char *argv[])
{
    for (int i = 1; i + 1 < argc; ++i)
        if (qstrcmp(argv[i], "-platform") == 0 || qstrcmp(argv[i], "--platform") == 0)
            return QString::fromLocal8Bit(argv[i + 1]);
    return qEnvironmentVariable("QT_QPA_PLATFORM");
}
} // namespace

NoDisplayGuard::NoDisplayGuard(int argc, char *argv[])
{
    // X11 by default, Wayland where the session names it; with neither named there is none.
    const QString platform = platformName(argc, argv);
    const bool noX = qEnvironmentVariableIsEmpty("DISPLAY");
    if ((platform.isEmpty() && noX && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        || (platform.startsWith(u"xcb") && noX))
        endWithoutDisplay();
    heldMessages = new QList<HeldMessage>;
    previousHandler = qInstallMessageHandler(holdMessage);
}

NoDisplayGuard::~NoDisplayGuard()
{
    qInstallMessageHandler(previousHandler);
    for (const HeldMessage &message : *heldMessages) {
        const QMessageLogContext context(nullptr, 0, nullptr, message.category.constData());
        qt_message_output(message.type, context, message.text);
    }
    delete heldMessages;
    heldMessages = nullptr;
}
