/*
 * Runs the window program: signal handling and font substitutes are set up between QApplication
 * and the form, and an EndProgram caught here supplies the exit code.
 */
#include "Fonts.h"
#include "Kavelwin.h"
#include "ProcessSignals.h"

#include "Justone.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kavelwin"));
    ProcessSignals processSignals;
    installFontSubstitutes();

    try {
        TForm1 Form1;
        processSignals.closeOnSignal(&Form1);
        Form1.show();
        return application.exec();
    } catch (const EndProgram &end) {
        return end.exitCode;
    }
}
