#pragma once
// Process creation shared by run_command and Process on Windows: the command line built by the
// standard quoting rules, no console window, and only the child's three standard handles
// inherited (PROC_THREAD_ATTRIBUTE_HANDLE_LIST).
#include <mutex>
#include <vector>

#include "platform/run_command.h"
#include "platform/win_util.h"

namespace zovik::platform::win {

inline std::wstring build_command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) line.push_back(' ');
        line += quote_windows_argument(argv[i]);
    }
    return to_wide(line);
}

// Where the handle list cannot be used, every inheritable handle goes to the child; creating
// inheritable handles and starting children one at a time keeps them from crossing over.
inline std::mutex& spawn_mutex() {
    static std::mutex m;
    return m;
}

inline Handle open_nul(bool for_reading) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return Handle(CreateFileW(L"NUL", for_reading ? GENERIC_READ : GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
}

// An anonymous pipe whose child end is inheritable and whose parent end is not.
inline bool make_pipe(Handle& read_end, Handle& write_end, bool child_reads) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 65536)) return false;
    read_end.reset(r);
    write_end.reset(w);
    SetHandleInformation(child_reads ? w : r, HANDLE_FLAG_INHERIT, 0);
    return true;
}

// An inheritable copy of one of this process's standard handles, or the null device.
inline Handle inherit_std(DWORD which) {
    HANDLE h = GetStdHandle(which);
    HANDLE dup = nullptr;
    if (h && h != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE,
                        DUPLICATE_SAME_ACCESS))
        return Handle(dup);
    return open_nul(which == STD_INPUT_HANDLE);
}

struct Spawned {
    Handle process;
    Handle thread;
    DWORD pid = 0;
};

// Starts the child with the given standard handles (inheritable ones), further inheritable
// handles it is told about on its command line, and extra creation flags. On failure returns
// false with `error` set.
inline bool spawn(const std::wstring& command_line, const wchar_t* application,
                  const wchar_t* env_block, const wchar_t* cwd, HANDLE in, HANDLE out, HANDLE err,
                  DWORD flags, Spawned& result, std::string& error,
                  const std::vector<HANDLE>& extra_handles = {}) {
    std::vector<HANDLE> inherit;
    std::vector<HANDLE> wanted = {in, out, err};
    wanted.insert(wanted.end(), extra_handles.begin(), extra_handles.end());
    for (HANDLE h : wanted) {
        bool seen = false;
        for (HANDLE x : inherit) seen = seen || x == h;
        if (!seen) inherit.push_back(h);
    }
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attr_buf(size ? size : 64);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    bool have_list =
        InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
        UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                  inherit.size() * sizeof(HANDLE), nullptr, nullptr);
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = have_list ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    si.lpAttributeList = have_list ? attrs : nullptr;
    std::wstring cmd = command_line;  // CreateProcessW may write into it
    PROCESS_INFORMATION pi{};
    DWORD all_flags = flags | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                      (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0);
    BOOL ok = CreateProcessW(application, cmd.data(), nullptr, nullptr, TRUE, all_flags,
                             const_cast<wchar_t*>(env_block), cwd, &si.StartupInfo, &pi);
    DWORD code = GetLastError();
    if (have_list) DeleteProcThreadAttributeList(attrs);
    if (!ok) {
        error = error_text(code);
        return false;
    }
    result.process.reset(pi.hProcess);
    result.thread.reset(pi.hThread);
    result.pid = pi.dwProcessId;
    return true;
}

// Bytes waiting in a pipe, read without blocking. False once the pipe is closed or broken.
inline bool read_available(Handle& pipe, std::string& into) {
    if (!pipe) return false;
    for (;;) {
        DWORD avail = 0;
        if (!PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &avail, nullptr)) {
            pipe.reset();
            return false;
        }
        if (avail == 0) return true;
        char buf[16384];
        DWORD want = avail < sizeof buf ? avail : static_cast<DWORD>(sizeof buf), got = 0;
        if (!ReadFile(pipe.get(), buf, want, &got, nullptr)) {
            pipe.reset();
            return false;
        }
        into.append(buf, got);
    }
}

}  // namespace zovik::platform::win
