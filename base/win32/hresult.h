// Failed Windows calls as the user reads them: the system's own message for the HRESULT
// (FormatMessageW), without the code, as a Result's error text.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace lumivane {

// The system's message for `hr` in UTF-8, trailing white space removed ("error 0x8000FFFF" for a
// code the system has no message for): the text media threads show.
std::string hresult_text(HRESULT hr);

// The message, a space and the code in parentheses, "... (0x80070005)"; the code alone when there
// is no message: the text of the app's window errors.
std::string hresult_display_text(HRESULT hr);

// The error text of a failed call: the message, or, with `own_text`, that text instead (the calls
// whose failures have texts of their own).
inline Status check(HRESULT hr, std::string_view own_text = {}) {
    if (SUCCEEDED(hr)) {
        return {};
    }
    return fail(own_text.empty() ? hresult_text(hr) : std::string(own_text));
}

// Wide (UTF-16) Windows text to UTF-8 and back; invalid sequences become U+FFFD.
std::string utf8_from_wide(std::wstring_view text);
std::wstring wide_from_utf8(std::string_view text);

}  // namespace lumivane
