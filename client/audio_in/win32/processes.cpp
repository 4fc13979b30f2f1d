/*
 * Lists running processes with their names, parent IDs and creation times from one Tool Help
 * snapshot. list_processes walks the snapshot and, for each entry, calls creation_time, which
 * opens the process only long enough to read its creation FILETIME. A process that cannot be
 * opened or queried is still listed, without a start time. If no snapshot can be taken, the list
 * is empty.
 */
#include "client/audio_in/win32/processes.h"

#include <windows.h>
// clang-format off: Tool Help needs windows.h first.
#include <tlhelp32.h>
// clang-format on

#include <cwchar>

#include "base/win32/hresult.h"

namespace lumivane {
namespace {

std::optional<uint64_t> creation_time(DWORD process_id) {
    // The limited right is what other users' and elevated processes still grant.
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    if (process == nullptr) {
        return std::nullopt;
    }
    FILETIME created{}, exited{}, kernel{}, user{};
    const BOOL got = GetProcessTimes(process, &created, &exited, &kernel, &user);
    // The handle is closed before the result is checked, so a failed query does not leak it.
    CloseHandle(process);
    if (!got) {
        return std::nullopt;
    }
    // The two halves of the FILETIME joined into one 64-bit count of 100-ns ticks.
    return (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

}  // namespace

std::vector<ProcessRecord> list_processes() {
    std::vector<ProcessRecord> processes;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return processes;
    }
    PROCESSENTRY32W entry{};
    // Process32FirstW needs dwSize set to the structure's size before the walk.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        ProcessRecord record;
        record.name =
            utf8_from_wide(std::wstring_view(entry.szExeFile, wcsnlen(entry.szExeFile, MAX_PATH)));
        record.process_id = entry.th32ProcessID;
        record.parent_id = entry.th32ParentProcessID;
        record.start_time = creation_time(entry.th32ProcessID);
        processes.push_back(std::move(record));
    }
    CloseHandle(snapshot);
    return processes;
}

}  // namespace lumivane
