// Printing on Windows: the film image drawn through GDI on the named printer (no file type's
// print verb, so nothing depends on which viewer is installed or whether it opens a dialog), the
// print spooler's printer list and PowerShell's Get-Printer when the spooler cannot be asked.
// windows.h (through win_util.h) comes before the spooler and GDI+ headers.
#include "platform/win_util.h"
// clang-format off
#include <winspool.h>
#include <objidl.h>  // PROPID, which GDI+ needs with WIN32_LEAN_AND_MEAN
#include <gdiplus.h>
// clang-format on

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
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

// Call this straight after the failing call, since a later Windows call may replace the thread's
// error code.
std::string last_error() { return platform::win::error_text(::GetLastError()); }

std::wstring default_printer() {
    // The first call has no buffer and only reports the needed length, terminator included. A
    // three-letter name gives 4, and the final resize cuts the string back to 3. An empty result
    // means there is no default printer or it could not be read.
    DWORD size = 0;
    ::GetDefaultPrinterW(nullptr, &size);
    if (size == 0) return {};
    std::wstring w(size, L'\0');
    if (!::GetDefaultPrinterW(w.data(), &size)) return {};
    w.resize(size > 0 ? size - 1 : 0);  // size counts the terminating NUL
    return w;
}

// GDI+ is started once per process, on the first print, even when several threads arrive together.
// The result is remembered, so a failed start is not tried again. The token is not kept, and GDI+
// stays started for later prints.
bool start_gdiplus() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        Gdiplus::GdiplusStartupInput input;
        ULONG_PTR token = 0;
        ok = Gdiplus::GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok;
    });
    return ok;
}

// Closes the printer on each way out of oriented_devmode, including the early returns.
struct PrinterHandle {
    HANDLE h = nullptr;
    ~PrinterHandle() {
        if (h) ::ClosePrinter(h);
    }
};

// The printer's own settings with the orientation of the image; null when the driver gives none
// (the printer's defaults are used then).
std::unique_ptr<BYTE[]> oriented_devmode(const std::wstring& name, bool landscape) {
    PrinterHandle printer;
    if (!::OpenPrinterW(const_cast<wchar_t*>(name.c_str()), &printer.h, nullptr)) return nullptr;
    // With mode 0 the driver only reports how many bytes its settings take. That can exceed
    // sizeof(DEVMODEW), because drivers append private data, hence the byte buffer.
    const LONG size = ::DocumentPropertiesW(nullptr, printer.h, const_cast<wchar_t*>(name.c_str()),
                                            nullptr, nullptr, 0);
    if (size <= 0) return nullptr;
    auto buffer = std::make_unique<BYTE[]>(static_cast<std::size_t>(size));
    auto* mode = reinterpret_cast<DEVMODEW*>(buffer.get());
    if (::DocumentPropertiesW(nullptr, printer.h, const_cast<wchar_t*>(name.c_str()), mode,
                              nullptr, DM_OUT_BUFFER) != IDOK)
        return nullptr;
    // The field bit tells the driver that dmOrientation holds a value to be used.
    mode->dmFields |= DM_ORIENTATION;
    mode->dmOrientation = landscape ? DMORIENT_LANDSCAPE : DMORIENT_PORTRAIT;
    // The changed settings go through the driver once more, so that it can bring its private part
    // into line with the new orientation.
    if (::DocumentPropertiesW(nullptr, printer.h, const_cast<wchar_t*>(name.c_str()), mode, mode,
                              DM_IN_BUFFER | DM_OUT_BUFFER) != IDOK)
        return nullptr;
    return buffer;
}

}  // namespace

// Each step that fails gives its own message, and the success line is logged only after the
// document has been closed. The time-out is left unnamed because nothing here waits on an external
// command.
PrintOutcome print_existing_file(const std::string& file_path, const std::string& printer,
                                 std::chrono::milliseconds) {
    const std::wstring file = to_wide(file_path);
    const std::wstring name = printer.empty() ? default_printer() : to_wide(printer);
    if (name.empty()) return {false, "no printer is named and Windows has no default printer"};
    const std::string name_text = to_utf8(name);
    // This has to come before the Bitmap below, as GDI+ objects work only once the library has
    // started.
    if (!start_gdiplus()) return {false, "the image library (GDI+) could not be started"};

    // The film image; a PDF is not drawn here (its JPG is what prints on Windows).
    Gdiplus::Bitmap image(file.c_str());
    // Zero sizes are refused here because width and height are divisors in the scaling further
    // down.
    if (image.GetLastStatus() != Gdiplus::Ok || image.GetWidth() == 0 || image.GetHeight() == 0) {
        return {false, "the file is not an image that can be printed (" + file_path + ")"};
    }
    const double width = image.GetWidth(), height = image.GetHeight();
    // A square image counts as portrait.
    const bool landscape = width > height;

    const auto mode = oriented_devmode(name, landscape);
    // A null `mode` is allowed and leaves the driver's default settings in force.
    HDC dc = ::CreateDCW(L"WINSPOOL", name.c_str(), nullptr,
                         reinterpret_cast<const DEVMODEW*>(mode.get()));
    if (dc == nullptr) {
        return {false, "cannot open the printer \"" + name_text + "\": " + last_error()};
    }
    const std::wstring title = std::filesystem::path(file).filename().wstring();
    DOCINFOW doc{};
    doc.cbSize = sizeof doc;
    doc.lpszDocName = title.c_str();
    // Starts as success; a step that fails replaces it. The message is built before AbortDoc,
    // which could otherwise change the error code being reported.
    PrintOutcome outcome{true, {}};
    if (::StartDocW(dc, &doc) <= 0) {
        outcome = {false, "the printer \"" + name_text + "\" refused the document: " + last_error()};
    } else if (::StartPage(dc) <= 0) {
        outcome = {false, "the printer \"" + name_text + "\" refused the page: " + last_error()};
        ::AbortDoc(dc);
    } else {
        // Scaled to the printable area, aspect kept, centred.
        const double area_w = ::GetDeviceCaps(dc, HORZRES), area_h = ::GetDeviceCaps(dc, VERTRES);
        // The smaller ratio makes the whole image fit. A 2400 x 3000 image on a 4800 x 6800 area
        // has ratios 2 and 2.27, so it is drawn at 4800 x 6000 with 400 units free above and
        // below.
        const double scale = std::min(area_w / width, area_h / height);
        const double w = width * scale, h = height * scale;
        Gdiplus::Status drawn;
        {
            // The inner block destroys the Graphics object, and with it any drawing still held
            // back, before EndPage is called on the same device context.
            Gdiplus::Graphics graphics(dc);
            // Printer contexts do not use pixels as their default page unit; this makes the
            // coordinates match the device pixels GetDeviceCaps returned.
            graphics.SetPageUnit(Gdiplus::UnitPixel);
            graphics.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
            drawn = graphics.DrawImage(&image, static_cast<Gdiplus::REAL>((area_w - w) / 2),
                                       static_cast<Gdiplus::REAL>((area_h - h) / 2),
                                       static_cast<Gdiplus::REAL>(w), static_cast<Gdiplus::REAL>(h));
        }
        if (drawn != Gdiplus::Ok) {
            // GDI+ reports through its own status, so that number is given instead of the Windows
            // error code.
            outcome = {false, "the image could not be drawn for \"" + name_text + "\" (GDI+ status " +
                                  std::to_string(static_cast<int>(drawn)) + ")"};
            ::AbortDoc(dc);
        } else if (::EndPage(dc) <= 0 || ::EndDoc(dc) <= 0) {
            outcome = {false, "the printer \"" + name_text + "\" did not take the page: " + last_error()};
            ::AbortDoc(dc);
        }
    }
    ::DeleteDC(dc);
    if (outcome.ok) log().info("Printed on {} ({}): {}", name_text, landscape ? "landscape" : "portrait", file_path);
    return outcome;
}

std::vector<std::string> system_printers() {
    const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    DWORD needed = 0, returned = 0;
    ::EnumPrintersW(flags, nullptr, 1, nullptr, 0, &needed, &returned);
    // Never empty, so data() is a real pointer even when the first call asked for no bytes.
    std::vector<BYTE> buf(needed ? needed : 1);
    // A system without printers succeeds here with `returned` at 0; only a real failure leads to
    // the PowerShell listing.
    if (!::EnumPrintersW(flags, nullptr, 1, buf.data(), static_cast<DWORD>(buf.size()), &needed,
                         &returned)) {
        log().warn("Printer enumeration through the spooler failed: {}",
                   platform::win::error_text(::GetLastError()));
        return list_printers_with_powershell(powershell_program(), std::chrono::seconds(20));
    }
    std::vector<std::string> names;
    const auto* info = reinterpret_cast<const PRINTER_INFO_1W*>(buf.data());
    for (DWORD i = 0; i < returned; ++i) {
        // pName points into `buf`, so the names are converted to strings of their own while the
        // buffer lives.
        if (info[i].pName) names.push_back(to_utf8(info[i].pName));
    }
    const std::string default_name = to_utf8(default_printer());
    return _unique_printer_names(default_name, names);
}

std::string powershell_program() {
    wchar_t dir[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    // 0 means the call failed, and a value of MAX_PATH or more means the folder did not fit. The
    // bare program name is used in both cases.
    if (n == 0 || n >= MAX_PATH) return "powershell";
    return to_utf8(std::wstring(dir, n) + L"\\WindowsPowerShell\\v1.0\\powershell.exe");
}

}  // namespace zovik::detail
