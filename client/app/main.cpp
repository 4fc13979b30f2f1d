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

    auto folder = lumivane::executable_folder();
    if (!folder) {
        show_error(folder.error());
        return 0;
    }
    auto setting = lumivane::load_server_setting(*folder);
    if (!setting) {
        show_error(setting.error());
        return 0;
    }
    const lumivane::Status run = lumivane::run_app(*setting);
    if (!run) {
        show_error(run.error());
    }
    return 0;
}
