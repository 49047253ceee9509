// SPDX-License-Identifier: GPL-3.0-or-later
#include "LineAddress.h"
#include "RemotePort.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <unistd.h>

Q_DECLARE_METATYPE(LineAddress)

namespace {
// What the tests' own ssh configuration says: an alias for a host with a port of its own, a
// host with a user of its own. Every other host gets OpenSSH's defaults.
constexpr char kSshConfig[] = "Host site\n"
                              "    Port 42622\n"
                              "Host alias\n"
                              "    HostName site\n"
                              "    Port 42622\n"
                              "Host other-port\n"
                              "    HostName site\n"
                              "    Port 2222\n"
                              "Host desk\n"
                              "    User op\n";

QString localUser()
{
    // The entry lives in storage that the C library reuses, so the name is copied into a QString
    // at once.
    const passwd *entry = ::getpwuid(::getuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

// Sets KAVEL_SSH_COMMAND for a scope.
class SshCommand
{
public:
    // The old value and whether there was one are read in the initialisers, before the body
    // overwrites the variable.
    explicit SshCommand(const QString &command)
        : m_before(qgetenv("KAVEL_SSH_COMMAND"))
        , m_wasSet(qEnvironmentVariableIsSet("KAVEL_SSH_COMMAND"))
    {
        // The environment is the process's own: whatever asks for the ssh command while this
        // object lives sees the new value, so it must be alive around each comparison that depends
        // on it.
        qputenv("KAVEL_SSH_COMMAND", command.toLocal8Bit());
    }
    // Puts the variable back also when a failed check returns early from the test, since the
    // object stands on the test's stack.
    ~SshCommand()
    {
        // qgetenv gives an empty array both for an unset variable and for an empty one. The
        // separate flag keeps an unset variable from coming back as an empty one.
        if (m_wasSet)
            qputenv("KAVEL_SSH_COMMAND", m_before);
        else
            qunsetenv("KAVEL_SSH_COMMAND");
    }
    // A copy would restore the variable a second time, and perhaps in the middle of another scope.
    SshCommand(const SshCommand &) = delete;
    SshCommand &operator=(const SshCommand &) = delete;

private:
    // The bytes as they were in the environment, not decoded, so that they go back unchanged.
    QByteArray m_before;
    bool m_wasSet;
};
} // namespace

// Qt Test calls initTestCase before the others and then runs the private slots in the order they
// are declared. A slot ending in _data is no test of its own: it fills the table for the slot it
// is named after.
class TestLineAddress : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void parsesASite_data();
    void parsesASite();
    void parsesADeviceServersPort_data();
    void parsesADeviceServersPort();
    void refusesAMalformedDeviceServerPort_data();
    void refusesAMalformedDeviceServerPort();
    void makesADeviceAFullPath_data();
    void makesADeviceAFullPath();
    void refusesWhatCouldReachSshOrAShell_data();
    void refusesWhatCouldReachSshOrAShell();
    void writesAndShowsTheAddress_data();
    void writesAndShowsTheAddress();
    void offersEveryRemoteFormAsItParses();

    void tellsOneLineFromAnother_data();
    void tellsOneLineFromAnother();
    void comparesTheWrittenFieldsWhenSshCannotTell_data();
    void comparesTheWrittenFieldsWhenSshCannotTell();

private:
    // Removed with its contents when the test object is destroyed, so the link, its node and the
    // ssh configuration stay valid for all tests.
    QTemporaryDir m_dir;
    // Empty until initTestCase has run. The configuration's path is quoted as one shell word, so a
    // temporary folder with a blank in its name does not split the command.
    QString m_sshCommand;
};

// A check that fails here keeps the other tests from running at all, which is wanted: without the
// folder their rows would compare paths that do not exist.
void TestLineAddress::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QFile config(m_dir.filePath(QStringLiteral("ssh_config")));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(kSshConfig);
    // Closing flushes what was written; a client started later reads the file by its name.
    config.close();
    // ssh -G reads the configuration and connects nowhere: no server is needed.
    m_sshCommand = QStringLiteral("ssh -F ") + RemotePort::shellWord(config.fileName());

    // An ordinary empty file takes the place of a device node, since creating a real node needs
    // privileges. The link beside it has the role of a name by id: canonical() must keep it, while
    // sameLine() must see the node behind it.
    QFile node(m_dir.filePath(QStringLiteral("ttyNODE")));
    QVERIFY(node.open(QIODevice::WriteOnly));
    node.close();
    QVERIFY(QFile::link(node.fileName(), m_dir.filePath(QStringLiteral("by-id-link"))));
}

// An address without a user has an empty user, and one without a port has port 0. Neither is
// filled in with a default while parsing, so that an unwritten field stays distinguishable from a
// written one.
void TestLineAddress::parsesASite_data()
{
    // The values streamed into a row must follow the columns in number, order and type; Qt Test
    // checks this as the test runs, not the compiler.
    QTest::addColumn<QString>("text");
    QTest::addColumn<LineAddress>("address");
    QTest::newRow("host and device") << "ssh://site/dev/ttyUSB0" << LineAddress::site({}, "site", 0, "/dev/ttyUSB0");
    QTest::newRow("user, port") << "ssh://pi@site.example:2222/dev/ttyS0"
                                << LineAddress::site("pi", "site.example", 2222, "/dev/ttyS0");
    // ssh itself takes host names in lower case: so do the line's comparisons.
    QTest::newRow("scheme and host in capitals") << "SSH://Site/dev/x" << LineAddress::site({}, "site", 0, "/dev/x");
    // The brackets only separate the address from the port and are no part of the host: the parsed
    // host is ::1 and the port 22.
    QTest::newRow("IPv6 in brackets") << "ssh://[::1]:22/dev/ttyUSB0" << LineAddress::site({}, "::1", 22, "/dev/ttyUSB0");
    QTest::newRow("IPv4") << "ssh://u_1@10.0.0.7/dev/x" << LineAddress::site("u_1", "10.0.0.7", 0, "/dev/x");
    // The device begins at the first slash after the host and runs to the end of the text. Blanks,
    // semicolons and quotes are allowed there, unlike in the user and host, so whoever hands the
    // device to a shell has to quote it.
    QTest::newRow("device with blanks and shell characters")
        << "ssh://site/dev/my port;$(x)'y'" << LineAddress::site({}, "site", 0, "/dev/my port;$(x)'y'");
}

void TestLineAddress::parsesASite()
{
    QFETCH(QString, text);
    QFETCH(LineAddress, address);
    QVERIFY(LineAddress::isRemote(text));
    QString error;
    const std::optional<LineAddress> parsed = LineAddress::parse(text, &error);
    // The check returns from the test when parsing fails, so the dereferences below it are reached
    // only with a value. The parser's own reason becomes the failure message.
    QVERIFY2(parsed, qPrintable(error));
    QCOMPARE(parsed->kind(), LineAddress::Kind::Site);
    QCOMPARE(*parsed, address);
}

// Four views of one address: the text as typed, the parsed fields, the canonical text and what is
// shown to the user.
void TestLineAddress::parsesADeviceServersPort_data()
{
    using Kind = LineAddress::Kind;
    QTest::addColumn<QString>("text");
    QTest::addColumn<LineAddress>("address");
    QTest::addColumn<QString>("canonical");
    QTest::addColumn<QString>("display");
    QTest::newRow("port control") << "rfc2217://127.0.0.1:2000" << LineAddress::server(Kind::PortControl, "127.0.0.1", 2000)
                                  << "rfc2217://127.0.0.1:2000" << "127.0.0.1:2000";
    // The port stays 0 in the address and stays out of the canonical text; only the display fills
    // in 23. Writing :23 into the canonical form would change what the user entered.
    QTest::newRow("port control, telnet's port left out")
        << "rfc2217://ts-hill" << LineAddress::server(Kind::PortControl, "ts-hill", 0) << "rfc2217://ts-hill"
        << "ts-hill:23";
    QTest::newRow("raw, scheme and host in capitals, a slash after")
        << " TCP://Hill.Example:4001/ " << LineAddress::server(Kind::RawTcp, "hill.example", 4001)
        << "tcp://hill.example:4001" << "hill.example:4001";
    QTest::newRow("IPv6 in brackets") << "rfc2217://[FE80::7]:2000" << LineAddress::server(Kind::PortControl, "fe80::7", 2000)
                                      << "rfc2217://[fe80::7]:2000" << "[fe80::7]:2000";
    // The port is kept as a number, not as text: 04001 becomes 4001 and is written back without
    // the zero.
    QTest::newRow("leading zeros of the port") << "tcp://h:04001" << LineAddress::server(Kind::RawTcp, "h", 4001)
                                               << "tcp://h:4001" << "h:4001";
}

// parse(), isRemote() and display() get the text trimmed by the caller. canonical() gets it
// untouched, because trimming is part of its own work.
void TestLineAddress::parsesADeviceServersPort()
{
    QFETCH(QString, text);
    QFETCH(LineAddress, address);
    QFETCH(QString, canonical);
    QFETCH(QString, display);
    QVERIFY(LineAddress::isRemote(text.trimmed()));
    QString error;
    const std::optional<LineAddress> parsed = LineAddress::parse(text.trimmed(), &error);
    QVERIFY2(parsed, qPrintable(error));
    QCOMPARE(*parsed, address);
    QVERIFY(parsed->isServer());
    QCOMPARE(LineAddress::canonical(text), canonical);
    // The canonical form must be stable: parsing it gives the same address as the original text
    // did.
    QCOMPARE(LineAddress::parse(canonical), parsed);
    QCOMPARE(LineAddress::display(text.trimmed()), display);
}

// The expected messages are compared word for word. The form they quote depends on the scheme: raw
// TCP has no default port and shows :PORT, while port control shows [:PORT] because the port may
// be left out.
void TestLineAddress::refusesAMalformedDeviceServerPort_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");
    const QString thePort = QStringLiteral("the port is a number from 1 to 65535");
    QTest::newRow("raw without a port") << "tcp://hill" << "name the TCP port: tcp://HOST:PORT";
    QTest::newRow("no host") << "rfc2217://:2000" << "name the host: rfc2217://HOST[:PORT]";
    QTest::newRow("a device after it") << "tcp://hill:4001/dev/ttyUSB0"
                                       << "a device server's port is named by its host and TCP port alone: tcp://HOST:PORT";
    QTest::newRow("a user") << "rfc2217://op@hill:2000"
                            << "a device server's port is named by its host and TCP port alone: rfc2217://HOST[:PORT]";
    QTest::newRow("port 0") << "tcp://hill:0" << thePort;
    // One past the largest port, 65535; the row for port 0 checks the other end of the range.
    QTest::newRow("port too big") << "rfc2217://hill:65536" << thePort;
    QTest::newRow("port missing") << "rfc2217://hill:" << "the port after : is missing";
    // Without brackets the text cannot be split: 4001 may be the port or the last group of the
    // address. The parser asks for brackets instead of choosing.
    QTest::newRow("IPv6 without brackets") << "tcp://fe80::1:4001" << "write an IPv6 address in brackets: tcp://[ADDRESS]:PORT";
    QTest::newRow("a name in brackets") << "tcp://[hill]:4001" << "only an IPv6 address goes in brackets";
    QTest::newRow("host like an option") << "rfc2217://-hill" << "the host may hold letters, digits, dots, hyphens and "
                                                                 "underscores and begins with none of the last three";
    QTest::newRow("host beginning with a dot") << "tcp://.hill:4001" << "the host may hold letters, digits, dots, "
                                                                       "hyphens and underscores and begins with none of "
                                                                       "the last three";
    QTest::newRow("host beginning with an underscore") << "rfc2217://_hill" << "the host may hold letters, digits, "
                                                                             "dots, hyphens and underscores and begins "
                                                                             "with none of the last three";
    QTest::newRow("IPv4 beginning with a dot") << "tcp://.10.0.0.7:4001" << "the host may hold letters, digits, dots, "
                                                                           "hyphens and underscores and begins with "
                                                                           "none of the last three";
    // What comes before the line end would be a good address by itself. It must be refused as a
    // whole, not cut off at the line end.
    QTest::newRow("a line end") << "tcp://hill:4001\nx" << "a remote line holds no control characters";
}

void TestLineAddress::refusesAMalformedDeviceServerPort()
{
    QFETCH(QString, text);
    QFETCH(QString, error);
    QString why;
    // The reason is filled in when parse() gives no address, and the next check reads it.
    QVERIFY(!LineAddress::parse(text, &why));
    QCOMPARE(why, error);
}

// A name without a slash is taken to be below /dev, and a name with a slash but no leading one
// starts at the current folder. The paths are cleaned as text, so nothing has to exist for these
// rows.
void TestLineAddress::makesADeviceAFullPath_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("canonical");
    QTest::newRow("a bare name is below /dev") << "ttyUSB0" << "/dev/ttyUSB0";
    QTest::newRow("a full path as it is") << "/dev/ttyUSB0" << "/dev/ttyUSB0";
    QTest::newRow("blanks around it") << "  /dev/ttyUSB0 " << "/dev/ttyUSB0";
    QTest::newRow("doubled slashes and dots cleaned") << "/dev//./ttyUSB0" << "/dev/ttyUSB0";
    // The expected path is built at run time because the working folder varies. sub/.. cancels
    // out, which leaves pts/7 below the current folder.
    QTest::newRow("a relative path from the current folder")
        << "sub/../pts/7" << QDir::cleanPath(QDir::currentPath() + QStringLiteral("/pts/7"));
    // The link is not followed: a name by id stays a name by id.
    QTest::newRow("a link kept") << m_dir.filePath(QStringLiteral("by-id-link"))
                                 << m_dir.filePath(QStringLiteral("by-id-link"));
    // The host goes to lower case and port 022 becomes 22, but the user stays Pi, since user names
    // can differ by case alone.
    QTest::newRow("a site, canonical") << " SSH://Pi@Site:022/dev/ttyUSB0" << "ssh://Pi@site:22/dev/ttyUSB0";
    // Port 0 makes this malformed. There are no fields to write out then, so the text comes back
    // with only the blanks around it removed.
    QTest::newRow("a malformed site as given") << "ssh://site:0/dev/x " << "ssh://site:0/dev/x";
    QTest::newRow("nothing") << "  " << "";
}

void TestLineAddress::makesADeviceAFullPath()
{
    QFETCH(QString, text);
    QFETCH(QString, canonical);
    QCOMPARE(LineAddress::canonical(text), canonical);
}

// User and host end up as arguments of an ssh command. Both therefore have a narrow alphabet and a
// first character that cannot be a hyphen, which ssh would take for the start of an option.
void TestLineAddress::refusesWhatCouldReachSshOrAShell_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");
    // The user and the host share this rule; the rows put "the host " or "the user name " in front
    // of it, so each also shows which of the two was refused.
    const QString nameRule = QStringLiteral("may hold letters, digits, dots, hyphens and underscores and begins with "
                                            "none of the last three");
    const QString thePort = QStringLiteral("the port is a number from 1 to 65535");
    QTest::newRow("host like an option") << "ssh://-oProxyCommand=touch/dev/x" << "the host " + nameRule;
    QTest::newRow("user like an option") << "ssh://-lroot@site/dev/x" << "the user name " + nameRule;
    QTest::newRow("host beginning with a dot") << "ssh://.site/dev/x" << "the host " + nameRule;
    QTest::newRow("host beginning with an underscore") << "ssh://_site/dev/x" << "the host " + nameRule;
    QTest::newRow("host beginning with a hyphen") << "ssh://-site/dev/x" << "the host " + nameRule;
    QTest::newRow("user beginning with a dot") << "ssh://.kavel@site/dev/x" << "the user name " + nameRule;
    QTest::newRow("user beginning with an underscore") << "ssh://_kavel@site/dev/x" << "the user name " + nameRule;
    QTest::newRow("user beginning with a hyphen") << "ssh://-kavel@site/dev/x" << "the user name " + nameRule;
    QTest::newRow("host beginning with a dot after a user") << "ssh://kavel@.site:22/dev/x" << "the host " + nameRule;
    QTest::newRow("shell characters in the user") << "ssh://a;b@site/dev/x" << "the user name " + nameRule;
    QTest::newRow("blank in the host") << "ssh://si te/dev/x" << "the host " + nameRule;
    QTest::newRow("line end in the device") << "ssh://site/dev/x\nreboot" << "a remote line holds no control characters";
    QTest::newRow("escape in the device") << "ssh://site/dev/\x1b[2Jx" << "a remote line holds no control characters";
    QTest::newRow("no device") << "ssh://site" << "name the device at the site: ssh://[USER@]HOST[:PORT]/DEVICE";
    // A lone slash is a folder and not a device, so it gets the same answer as no path at all.
    QTest::newRow("only a slash") << "ssh://site/" << "name the device at the site: ssh://[USER@]HOST[:PORT]/DEVICE";
    QTest::newRow("no host") << "ssh:///dev/x" << "name the host: ssh://[USER@]HOST[:PORT]/DEVICE";
    QTest::newRow("empty user") << "ssh://@site/dev/x" << "the user name " + nameRule;
    QTest::newRow("port 0") << "ssh://site:0/dev/x" << thePort;
    QTest::newRow("port too big") << "ssh://site:65536/dev/x" << thePort;
    QTest::newRow("port with letters") << "ssh://site:22a/dev/x" << thePort;
    QTest::newRow("port missing") << "ssh://site:/dev/x" << "the port after : is missing";
    // Only digits count as a port. A plain number conversion would read +22 as 22 and let the sign
    // through.
    QTest::newRow("signed port") << "ssh://site:+22/dev/x" << thePort;
    // As with device servers, the colons of an unbracketed address cannot be told from the one
    // before a port.
    QTest::newRow("IPv6 without brackets") << "ssh://fe80::1/dev/x"
                                           << "write an IPv6 address in brackets: ssh://[ADDRESS]:PORT/DEVICE";
    QTest::newRow("a name in brackets") << "ssh://[site]/dev/x" << "only an IPv6 address goes in brackets";
    QTest::newRow("unclosed bracket") << "ssh://[::1/dev/x" << "the host's [ has no ]";
    QTest::newRow("after the bracket") << "ssh://[::1]x/dev/x" << "after the host's ] comes :PORT or the device";
    QTest::newRow("no device at all") << "" << "name the device";
}

void TestLineAddress::refusesWhatCouldReachSshOrAShell()
{
    QFETCH(QString, text);
    QFETCH(QString, error);
    QString why;
    QVERIFY(!LineAddress::parse(text, &why));
    QCOMPARE(why, error);
}

// The display is shorter than the canonical text: user and port of a site are left out, and the
// brackets of an IPv6 host stay, so that the colon before the device is still recognisable.
void TestLineAddress::writesAndShowsTheAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("canonical");
    QTest::addColumn<QString>("display");
    QTest::newRow("plain") << "ssh://site/dev/ttyUSB0" << "ssh://site/dev/ttyUSB0" << "site:/dev/ttyUSB0";
    QTest::newRow("scheme in capitals, user and port")
        << "SSH://pi@site:2222/dev/ttyS0" << "ssh://pi@site:2222/dev/ttyS0" << "site:/dev/ttyS0";
    QTest::newRow("IPv6") << "ssh://[fe80::1]:22/dev/x" << "ssh://[fe80::1]:22/dev/x" << "[fe80::1]:/dev/x";
    QTest::newRow("host in capitals, device as written")
        << "ssh://Hill-TX/dev/ttyUSB0" << "ssh://hill-tx/dev/ttyUSB0" << "hill-tx:/dev/ttyUSB0";
    QTest::newRow("a device") << "/dev/ttyUSB0" << "/dev/ttyUSB0" << "/dev/ttyUSB0";
}

void TestLineAddress::writesAndShowsTheAddress()
{
    QFETCH(QString, text);
    QFETCH(QString, canonical);
    QFETCH(QString, display);
    const std::optional<LineAddress> address = LineAddress::parse(text);
    QVERIFY(address);
    QCOMPARE(address->text(), canonical);
    // Comparing with the optional covers both that the written text parses and that it gives the
    // same fields.
    QCOMPARE(LineAddress::parse(canonical), address);
    QCOMPARE(address->display(), display);
    QCOMPARE(LineAddress::display(text), display);
    // A malformed address is shown as it is.
    QCOMPARE(LineAddress::display(QStringLiteral("ssh://-x/dev/y")), QStringLiteral("ssh://-x/dev/y"));
}

// Keeps the forms offered to the user in step with the parser: a form added with an example that
// does not parse, or under a scheme the parser does not list, fails here.
void TestLineAddress::offersEveryRemoteFormAsItParses()
{
    const QList<LineAddress::Form> forms = LineAddress::remoteForms();
    // With an empty list the loop below would check nothing and the test would pass.
    QVERIFY(!forms.isEmpty());
    for (const LineAddress::Form &form : forms) {
        QVERIFY2(form.pattern.startsWith(form.scheme), qPrintable(form.pattern));
        QVERIFY2(LineAddress::remoteSchemes().contains(form.scheme), qPrintable(form.scheme));
        QString why;
        const std::optional<LineAddress> example = LineAddress::parse(form.example, &why);
        QVERIFY2(example, qPrintable(form.example + u' ' + why));
        QVERIFY(example->isRemote());
        QCOMPARE(LineAddress::scheme(example->kind()), form.scheme);
    }
}

// The rows are told apart under the tests' own ssh configuration.
void TestLineAddress::tellsOneLineFromAnother_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("same");
    // The row for the local user is built at run time. ssh logs in under the local name when
    // neither the address nor the configuration gives one, so writing that name out changes
    // nothing.
    const QString me = localUser();
    QTest::newRow("the same address") << "ssh://site/dev/ttyUSB0" << "ssh://site/dev/ttyUSB0" << true;
    QTest::newRow("host in capitals") << "ssh://Site/dev/ttyUSB0" << "ssh://site/dev/ttyUSB0" << true;
    // The configuration gives site port 42622, so leaving the port out and writing it name the
    // same line. The row with site:22 shows the reverse: there the usual default is a different
    // port.
    QTest::newRow("the configuration's port written out")
        << "ssh://site:42622/dev/ttyUSB0" << "ssh://site/dev/ttyUSB0" << true;
    QTest::newRow("the default port written out") << "ssh://plain:22/dev/ttyUSB0" << "ssh://plain/dev/ttyUSB0" << true;
    // The configuration turns alias into host site with port 42622. The two texts share neither
    // host nor port field until ssh has resolved both.
    QTest::newRow("an alias of the same host and port")
        << "ssh://alias/dev/ttyUSB0" << "ssh://site:42622/dev/ttyUSB0" << true;
    QTest::newRow("the configuration's user written out") << "ssh://op@desk/dev/ttyS0" << "ssh://desk/dev/ttyS0" << true;
    QTest::newRow("the local user written out")
        << QStringLiteral("ssh://%1@plain/dev/ttyS0").arg(me) << "ssh://plain/dev/ttyS0" << true;
    QTest::newRow("// in the device") << "ssh://Site/dev//ttyUSB0" << "ssh://site/dev/ttyUSB0" << true;
    QTest::newRow("/./ in the device") << "ssh://site/dev/./ttyUSB0" << "ssh://site/dev/ttyUSB0" << true;
    QTest::newRow("a bare device name") << "ttyUSB0" << "/dev/ttyUSB0" << true;
    QTest::newRow("// and /./ in a device") << "/dev//./ttyUSB0" << "/dev/ttyUSB0" << true;
    QTest::newRow("a link and its node") << m_dir.filePath(QStringLiteral("by-id-link"))
                                         << m_dir.filePath(QStringLiteral("ttyNODE")) << true;

    QTest::newRow("another user") << "ssh://kavel@site/dev/ttyUSB0" << "ssh://op@site/dev/ttyUSB0" << false;
    QTest::newRow("another user than the configuration's")
        << "ssh://kavel@desk/dev/ttyS0" << "ssh://desk/dev/ttyS0" << false;
    QTest::newRow("another port") << "ssh://site:2222/dev/ttyUSB0" << "ssh://site/dev/ttyUSB0" << false;
    QTest::newRow("an alias of another port") << "ssh://other-port/dev/ttyUSB0" << "ssh://site/dev/ttyUSB0" << false;
    QTest::newRow("the default port against the configuration's")
        << "ssh://site:22/dev/ttyUSB0" << "ssh://site/dev/ttyUSB0" << false;
    QTest::newRow("another device at the site") << "ssh://site/dev/ttyUSB1" << "ssh://site/dev/ttyUSB0" << false;
    QTest::newRow("another host") << "ssh://plain/dev/ttyUSB0" << "ssh://site/dev/ttyUSB0" << false;
    QTest::newRow("a device here and one at a site") << "/dev/ttyUSB0" << "ssh://site/dev/ttyUSB0" << false;
    QTest::newRow("another device") << "/dev/ttyUSB0" << "/dev/ttyUSB1" << false;
    // A malformed address equals none that parses, but it does equal its own text, as the last row
    // shows.
    QTest::newRow("a malformed address and a good one") << "ssh://site:0/dev/x" << "ssh://site/dev/x" << false;
    // The scheme says how to talk to the port, not which port it is: both texts lead to TCP port
    // 4001 of one server, so they are one line.
    QTest::newRow("a device server's port spoken to both ways") << "rfc2217://hill:4001" << "tcp://Hill:4001" << true;
    QTest::newRow("telnet's port written out") << "rfc2217://hill:23" << "rfc2217://hill" << true;
    QTest::newRow("another TCP port of the server") << "tcp://hill:4001" << "tcp://hill:4002" << false;
    QTest::newRow("another server") << "tcp://hill:4001" << "tcp://dale:4001" << false;
    QTest::newRow("a server's port and a site") << "tcp://site:22" << "ssh://site:22/dev/ttyUSB0" << false;
    QTest::newRow("one malformed address") << "ssh://site:0/dev/x" << "ssh://site:0/dev/x" << true;
}

void TestLineAddress::tellsOneLineFromAnother()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, same);
    // Must live until both comparisons are done. Without it they would ask the ssh configuration
    // of the user running the tests.
    const SshCommand ssh(m_sshCommand);
    QCOMPARE(sameLine(a, b), same);
    // The order of the two addresses must not matter, so each row is asked both ways.
    QCOMPARE(sameLine(b, a), same);
}

// A client that cannot be run, or that does not answer in time: only what is written counts.
void TestLineAddress::comparesTheWrittenFieldsWhenSshCannotTell_data()
{
    QTest::addColumn<QString>("sshCommand");
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("same");
    // The false command ignores its arguments and exits with an error, which gives a client that
    // fails at once on any machine.
    const QString failing = QStringLiteral("false");
    // Under the tests' configuration these two are one line. With no client to look up site's
    // port, a written 42622 differs from none.
    QTest::newRow("no client: a port written out")
        << failing << "ssh://site:42622/dev/ttyUSB0" << "ssh://site/dev/ttyUSB0" << false;
    // Lowering the host's case and cleaning the device path need no client, so these differences
    // still vanish.
    QTest::newRow("no client: host in capitals, // in the device")
        << failing << "ssh://Site/dev//ttyUSB0" << "ssh://site/dev/ttyUSB0" << true;
    QTest::newRow("no client: an alias") << failing << "ssh://alias/dev/ttyUSB0" << "ssh://site:42622/dev/ttyUSB0"
                                        << false;
    // The client's children are ended with it: no sleep outlives the question.
    QTest::newRow("a client that never answers")
        << QStringLiteral("sleep 600; ssh") << "ssh://site:42622/dev/ttyUSB0" << "ssh://site/dev/ttyUSB0" << false;
}

// Each row brings its own ssh command. The row whose client sleeps also shows that the wait for an
// answer is limited: the test goes on long before the 600 seconds are over.
void TestLineAddress::comparesTheWrittenFieldsWhenSshCannotTell()
{
    QFETCH(QString, sshCommand);
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, same);
    const SshCommand ssh(sshCommand);
    QCOMPARE(sameLine(a, b), same);
    // Asked again, the answer is the one kept, not another wait.
    QCOMPARE(sameLine(b, a), same);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc output has to be
// included after the class because the class is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestLineAddress)
#include "tst_lineaddress.moc"
