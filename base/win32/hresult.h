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

// A failed call as an error whose text is the system's message.
inline Status check(HRESULT hr) {
    if (SUCCEEDED(hr)) {
        return {};
    }
    return fail(hresult_text(hr));
}

// Wide (UTF-16) Windows text to UTF-8 and back; invalid sequences become U+FFFD.
std::string utf8_from_wide(std::wstring_view text);
std::wstring wide_from_utf8(std::string_view text);

}  // namespace lumivane
