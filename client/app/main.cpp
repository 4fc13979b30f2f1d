// The desktop app's entry: no arguments; lumivane.ini beside the executable may name the relay.
// Every failure that stops the start, and any the run returns, is shown in a message box; the
// process always exits with code 0.
#include <QApplication>
#include <QMessageBox>
#include <string>

#include "client/app/app.h"
#include "client/app/settings_file.h"

namespace {

void show_error(const std::string& text) {
    QMessageBox box(QMessageBox::NoIcon, "Lumivane", QString::fromStdString(text), QMessageBox::Ok);
    box.exec();
}

}  // namespace

int main(int argc, char** argv) {
    // Qt scales by the monitor's DPI itself; geometry is written in its logical pixels.
    QApplication application(argc, argv);

    lumivane::start_app(
        [](const lumivane::ServerSetting& setting) { return lumivane::run_app(setting); },
        show_error);
    return 0;
}
