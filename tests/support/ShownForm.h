// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The real window, shown, with no line behind its COM2 and a single-instance key of the test's
// own, so that tests running side by side never meet.
#include "Fonts.h"
#include "Kavelwin.h"

#include <QCoreApplication>
#include <QTest>

#include <memory>

inline std::unique_ptr<TForm1> showForm(const QString &testName)
{
    installFontSubstitutes();
    qputenv("KAVEL_COM2", "/nonexistent");
    TForm1::Platform platform;
    platform.instanceKey = QStringLiteral("%1-%2").arg(testName).arg(QCoreApplication::applicationPid());
    auto form = std::make_unique<TForm1>(std::move(platform));
    form->show();
    if (!QTest::qWaitForWindowExposed(form.get()))
        return nullptr;
    return form;
}
