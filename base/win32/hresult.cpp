#include "base/win32/hresult.h"

#include <cstdio>
#include <cwctype>

namespace lumivane {

namespace {

// The system's message, trailing white space removed; empty when it has none. Codes of the NT
// facility are NT status codes, whose messages ntdll holds.
std::wstring system_message(HRESULT hr) {
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD code = static_cast<DWORD>(hr);
    HMODULE ntdll = nullptr;
    if ((code & FACILITY_NT_BIT) != 0 && (ntdll = GetModuleHandleW(L"ntdll.dll")) != nullptr) {
        flags |= FORMAT_MESSAGE_FROM_HMODULE;
        code &= ~static_cast<DWORD>(FACILITY_NT_BIT);
    } else {
        flags |= FORMAT_MESSAGE_FROM_SYSTEM;
    }
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(flags, ntdll, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring message(buffer ? buffer : L"", buffer ? length : 0);
    LocalFree(buffer);
    while (!message.empty() && iswspace(message.back())) {
        message.pop_back();
    }
    return message;
}

}  // namespace

std::string hresult_text(HRESULT hr) {
    const std::wstring message = system_message(hr);
    if (!message.empty()) {
        return utf8_from_wide(message);
    }
    char text[24];
    std::snprintf(text, sizeof text, "error 0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

std::string utf8_from_wide(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, result.data(), bytes, nullptr, nullptr);
    return result;
}

std::wstring wide_from_utf8(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int chars = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring result(static_cast<std::size_t>(chars), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, result.data(), chars);
    return result;
}

}  // namespace lumivane
