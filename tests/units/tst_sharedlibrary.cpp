// SPDX-License-Identifier: GPL-3.0-or-later
#include "SharedLibrary.h"

#include <QTest>

#include <cstring>

#include <unistd.h>

namespace {
// A table of functions the C library surely has.
struct Libc
{
    decltype(&::strlen) length = nullptr;
    decltype(&::getpid) processId = nullptr;
};
} // namespace

// Loads functions from the real C library by name and checks that the result is all or nothing: a
// table with every entry usable, or an empty optional.
class TestSharedLibrary : public QObject
{
    Q_OBJECT

private slots:
    void fillsEveryEntryOfTheTable();
    void givesNothingForAnyFunctionMissing();
    void givesNothingForALibraryNotInstalled();
};

void TestSharedLibrary::fillsEveryEntryOfTheTable()
{
    using SharedLibrary::Symbol;
    const std::optional<Libc> libc
        = SharedLibrary::load<Libc>("libc.so.6", Symbol{&Libc::length, "strlen"}, Symbol{&Libc::processId, "getpid"});
    QVERIFY(libc);
    // Calling through the loaded pointer shows that the address landed in the right member:
    // "KAVEL" has five characters, so strlen gives 5.
    QCOMPARE(libc->length("KAVEL"), size_t(5));
    QCOMPARE(libc->processId(), ::getpid());
}

void TestSharedLibrary::givesNothingForAnyFunctionMissing()
{
    // Missing last, so that the ones before it were found and still count for nothing.
    using SharedLibrary::Symbol;
    const std::optional<Libc> libc = SharedLibrary::load<Libc>("libc.so.6", Symbol{&Libc::length, "strlen"},
                                                               Symbol{&Libc::processId, "kavel_no_such_function"});
    QVERIFY(!libc);
}

void TestSharedLibrary::givesNothingForALibraryNotInstalled()
{
    using SharedLibrary::Symbol;
    // The library's name is the only thing that can fail here, since the test above finds strlen
    // in libc.so.6 with the same entry.
    QVERIFY(!SharedLibrary::load<Libc>("libkavel-not-installed.so.0", Symbol{&Libc::length, "strlen"}));
}

QTEST_GUILESS_MAIN(TestSharedLibrary)

#include "tst_sharedlibrary.moc"
