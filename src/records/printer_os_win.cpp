// Printing on Windows: the shell's "printto" and "print" verbs, the print spooler's printer list
// and PowerShell's Get-Printer when the spooler cannot be asked.
// windows.h (through win_util.h) comes before the shell and spooler headers.
#include "platform/win_util.h"
// clang-format off
#include <shellapi.h>
#include <winspool.h>
// clang-format on

#include <cstdint>
#include <vector>

#include "records/printer.h"
#include "records/printer_os.h"
#include "runtime/logger.h"

namespace zovik::detail {
namespace {

using platform::win::to_utf8;
using platform::win::to_wide;

spdlog::logger& log() {
    static const auto logger = get_logger("records.printer");
    return *logger;
}

// ShellExecuteW's result: above 32 is success, 32 or below an error code.
PrintOutcome shell_verb(const std::wstring& verb, const std::wstring& file, const wchar_t* params,
                        const wchar_t* dir, int show) {
    const HINSTANCE h = ::ShellExecuteW(nullptr, verb.c_str(), file.c_str(), params, dir, show);
    const auto code = reinterpret_cast<std::intptr_t>(h);
    if (code > 32) return {true, {}};
    return {false, "ShellExecute error " + std::to_string(code) + " (" +
                       platform::win::error_text(static_cast<DWORD>(code)) + ")"};
}

}  // namespace

PrintOutcome print_existing_file(const std::string& file_path, const std::string& printer,
                                 std::chrono::milliseconds) {
    const std::wstring file = to_wide(file_path);
    if (!printer.empty()) {
        const std::wstring params = L"\"" + to_wide(printer) + L"\"";
        const PrintOutcome to = shell_verb(L"printto", file, params.c_str(), L".", SW_HIDE);
        if (to.ok) {
            log().info("Printed (printto {}): {}", printer, file_path);
            return to;
        }
        log().warn("printto failed ({}); falling back to print.", to.error);
    }
    PrintOutcome plain = shell_verb(L"print", file, nullptr, nullptr, SW_SHOWNORMAL);
    if (plain.ok) log().info("Printed: {}", file_path);
    return plain;
}

std::vector<std::string> system_printers() {
    const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    DWORD needed = 0, returned = 0;
    ::EnumPrintersW(flags, nullptr, 1, nullptr, 0, &needed, &returned);
    std::vector<BYTE> buf(needed ? needed : 1);
    if (!::EnumPrintersW(flags, nullptr, 1, buf.data(), static_cast<DWORD>(buf.size()), &needed,
                         &returned)) {
        log().warn("Printer enumeration through the spooler failed: {}",
                   platform::win::error_text(::GetLastError()));
        return list_printers_with_powershell(powershell_program(), std::chrono::seconds(20));
    }
    std::vector<std::string> names;
    const auto* info = reinterpret_cast<const PRINTER_INFO_1W*>(buf.data());
    for (DWORD i = 0; i < returned; ++i) {
        if (info[i].pName) names.push_back(to_utf8(info[i].pName));
    }
    std::string default_name;
    DWORD size = 0;
    ::GetDefaultPrinterW(nullptr, &size);
    if (size > 0) {
        std::wstring w(size, L'\0');
        if (::GetDefaultPrinterW(w.data(), &size)) {
            w.resize(size > 0 ? size - 1 : 0);  // size counts the terminating NUL
            default_name = to_utf8(w);
        }
    }
    return _unique_printer_names(default_name, names);
}

std::string powershell_program() {
    wchar_t dir[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return "powershell";
    return to_utf8(std::wstring(dir, n) + L"\\WindowsPowerShell\\v1.0\\powershell.exe");
}

}  // namespace zovik::detail
