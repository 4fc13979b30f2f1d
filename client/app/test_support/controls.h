// Finding the main window's controls by their objectName, as the tests drive it like a user.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>
#include <string>

namespace lumivane::test {

// The child of `window` called `name`; a test failure when there is none.
template <class W = QWidget>
W* control(QWidget& window, const char* name) {
    W* found = window.findChild<W*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// The text a label, a button or a text field called `name` shows.
inline std::string control_text(QWidget& window, const char* name) {
    if (auto* label = window.findChild<QLabel*>(name)) {
        return label->text().toStdString();
    }
    if (auto* button = window.findChild<QAbstractButton*>(name)) {
        return button->text().toStdString();
    }
    auto* field = control<QLineEdit>(window, name);
    return field ? field->text().toStdString() : std::string();
}

}  // namespace lumivane::test
