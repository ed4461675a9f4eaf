// Windows child processes: CreateProcessW without a console window, only the standard handles
// inherited, kill-with-parent through one kill-on-close job that this process holds until it ends.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cwctype>
#include <thread>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/win_spawn.h"

namespace zovik::platform {

namespace {

// The job of children that end with this process. Its handle is never closed (and never
// inherited): the system closes it when this process ends, which ends every process in it.
HANDLE kill_on_close_job() {
    // A function-local static runs its initialiser once, even when several threads start children
    // at the same time. A null result is kept as well, so after one failure every later start with
    // kill_with_parent fails too.
    static HANDLE job = [] {
        HANDLE j = CreateJobObjectW(nullptr, nullptr);
        if (j) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
            info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            // A job without this limit would not end its processes when its handle closes, so
            // failing to set it counts the same as having no job.
            if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info,
                                         sizeof info)) {
                CloseHandle(j);
                j = nullptr;
            }
        }
        return j;
    }();
    return job;
}

// Gives a key for comparing variable names without regard to case, as Windows does. Both sides of
// a comparison must pass through it.
std::wstring upper(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
    return s;
}

// This process's environment with the overrides applied, as a CreateProcessW block.
std::wstring environment_block(const ProcessOptions& o) {
    std::vector<std::wstring> entries;
    if (wchar_t* env = GetEnvironmentStringsW()) {
        for (const wchar_t* p = env; *p; p += wcslen(p) + 1) entries.emplace_back(p);
        FreeEnvironmentStringsW(env);
    }
    // Each override first removes every entry of that name and then adds its own value; an
    // override without a value only removes. With "Path=C:\bin" inherited, an override named
    // "PATH" matches because both names become "PATH".
    for (const auto& kv : o.env) {
        std::wstring name = upper(win::to_wide(kv.first));
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const std::wstring& e) {
                                         // "=C:=C:\\..." entries start with '=': never a match
                                         size_t eq = e.find(L'=', 1);
                                         return upper(e.substr(0, eq)) == name;
                                     }),
                      entries.end());
        if (kv.second) entries.push_back(win::to_wide(kv.first) + L"=" + win::to_wide(*kv.second));
    }
    // CreateProcessW expects the block sorted by name without regard to case. The keys are
    // upper-cased only for comparing; the entries keep their spelling.
    std::sort(entries.begin(), entries.end(),
              [](const std::wstring& a, const std::wstring& b) { return upper(a) < upper(b); });
    std::wstring block;
    for (const auto& e : entries) {
        block += e;
        block.push_back(L'\0');
    }
    // Each entry ends with its own null and one more null ends the block: A=1 and B=2 become
    // "A=1\0B=2\0\0".
    block.push_back(L'\0');
    return block;
}

}  // namespace

// State behind a Process. A null handle carries meaning: `in` and `out` stay null unless start
// made pipes for them, and `process` becomes null once the end of the child has been recorded.
struct Process::Impl {
    win::Handle process;
    DWORD pid = 0;
    win::Handle in;
    win::Handle out;
    // Bytes read from `out` but not yet returned by read_line; they must survive between calls,
    // since one read can bring several lines or part of one.
    std::string out_buf;
    std::vector<win::Handle> extra;  // parent ends of the extra pipes
    bool ended = false;
    // Stays -1 until check_ended stores the child's code, and also when that code cannot be
    // fetched.
    int exit_code = -1;

    // Once the child has ended its handle is closed, as waiting for a POSIX child reaps it.
    bool check_ended(DWORD wait_ms) {
        if (ended) return true;
        if (!process) return true;
        if (WaitForSingleObject(process.get(), wait_ms) != WAIT_OBJECT_0) return false;
        DWORD code = 0;
        // The code must be read before the handle is reset below. The cast keeps the bits, so a
        // child that ends with 0xC0000005 reports -1073741819.
        exit_code = GetExitCodeProcess(process.get(), &code) ? static_cast<int>(code) : -1;
        ended = true;
        process.reset();
        return true;
    }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
// Defaulted here, where Impl is complete, as unique_ptr needs for deleting it. Destruction closes
// the handles but does not terminate the child; a child in the job lives on until this process
// ends.
Process::~Process() = default;

std::optional<Process> Process::start(const ProcessOptions& o, std::string* error) {
    auto fail = [&](const std::string& what) -> std::optional<Process> {
        if (error) *error = what;
        return std::nullopt;
    };
    std::filesystem::path program = o.program.empty() ? executable_path() : o.program;
    if (program.empty()) return fail("cannot find this program's executable");
    const std::wstring env = o.env.empty() ? std::wstring() : environment_block(o);
    const std::wstring cwd = o.working_dir.wstring();
    // A program named with a folder is run as it is; a bare name is searched for as the shell does.
    const bool has_folder = program.has_parent_path();
    const std::wstring app = program.wstring();

    auto impl = std::make_unique<Impl>();
    win::Spawned child;
    {
        std::lock_guard lk(win::spawn_mutex());
        // Extra pipes: the child's ends are inheritable and named to it by handle value.
        std::vector<win::Handle> child_extra(o.extra_pipes.size());
        impl->extra.resize(o.extra_pipes.size());
        std::vector<std::string> handle_values;
        std::vector<HANDLE> extra_handles;
        for (size_t i = 0; i < o.extra_pipes.size(); ++i) {
            const bool child_reads = o.extra_pipes[i] == PipeDirection::to_child;
            bool made = child_reads ? win::make_pipe(child_extra[i], impl->extra[i], true)
                                    : win::make_pipe(impl->extra[i], child_extra[i], false);
            if (!made) return fail("cannot create pipes: " + win::error_text(GetLastError()));
            handle_values.push_back(
                std::to_string(reinterpret_cast<std::uintptr_t>(child_extra[i].get())));
            extra_handles.push_back(child_extra[i].get());
        }
        std::vector<std::string> argv;
        argv.push_back(win::to_utf8(program.wstring()));
        for (const auto& a : o.args) argv.push_back(substitute_pipe_placeholders(a, handle_values));
        const std::wstring command_line = win::build_command_line(argv);
        win::Handle child_in, child_out, child_err;
        if (o.pipe_stdin) {
            if (!win::make_pipe(child_in, impl->in, true))
                return fail("cannot create pipes: " + win::error_text(GetLastError()));
        } else {
            child_in = win::open_nul(true);
        }
        switch (o.out) {
            case ChildStream::pipe:
                if (!win::make_pipe(impl->out, child_out, false))
                    return fail("cannot create pipes: " + win::error_text(GetLastError()));
                break;
            case ChildStream::null:
                child_out = win::open_nul(false);
                break;
            case ChildStream::inherit:
                child_out = win::inherit_std(STD_OUTPUT_HANDLE);
                break;
        }
        child_err = o.err == ChildStream::null || !o.err_file.empty()
                        ? win::open_nul(false)
                        : win::inherit_std(STD_ERROR_HANDLE);
        if (!child_in || !child_out || !child_err)
            return fail("cannot prepare the standard handles: " + win::error_text(GetLastError()));
        std::string why;
        DWORD flags = o.kill_with_parent ? CREATE_SUSPENDED : 0;
        if (!win::spawn(command_line, has_folder ? app.c_str() : nullptr,
                        env.empty() ? nullptr : env.c_str(), cwd.empty() ? nullptr : cwd.c_str(),
                        child_in.get(), child_out.get(), child_err.get(), flags, child, why,
                        extra_handles))
            return fail("cannot run " + argv[0] + ": " + why);
    }
    if (o.kill_with_parent) {
        HANDLE job = kill_on_close_job();
        if (!job || !AssignProcessToJobObject(job, child.process.get())) {
            std::string why = win::error_text(GetLastError());
            TerminateProcess(child.process.get(), 1);
            return fail("cannot tie the child to this process: " + why);
        }
        ResumeThread(child.thread.get());
    }
    impl->process = std::move(child.process);
    impl->pid = child.pid;
    return Process(std::move(impl));
}

// The number stays available after the child has ended, but the system may by then have given it
// to another process.
long Process::pid() const { return impl_ ? static_cast<long>(impl_->pid) : -1; }

// Blocks while the pipe is full, until the child reads. False means no stdin pipe, a closed one or
// a failed write, in which case part of the line may already have been sent.
bool Process::write_line(std::string_view line) {
    if (!impl_ || !impl_->in) return false;
    std::string data(line);
    data.push_back('\n');
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        DWORD written = 0;
        if (!WriteFile(impl_->in.get(), p, static_cast<DWORD>(left), &written, nullptr))
            return false;
        p += written;
        left -= written;
    }
    return true;
}

// The child sees end of input after reading what is still in the pipe. Later calls of write_line
// return false.
void Process::close_stdin() {
    if (impl_) impl_->in.reset();
}

bool Process::write_pipe(std::size_t index, std::string_view bytes) {
    if (!impl_ || index >= impl_->extra.size() || !impl_->extra[index]) return false;
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        // WriteFile takes a 32-bit length, so large data goes out in pieces of at most 1 GiB: 5
        // GiB takes at least five writes.
        DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left), written = 0;
        if (!WriteFile(impl_->extra[index].get(), p, chunk, &written, nullptr)) return false;
        p += written;
        left -= written;
    }
    return true;
}

// Appends whatever bytes are there to `data` without looking for line ends; ReadStatus::line here
// means only that something arrived. A timeout of zero looks once and returns.
ReadStatus Process::read_pipe(std::size_t index, std::string& data,
                              std::chrono::milliseconds timeout) {
    if (!impl_ || index >= impl_->extra.size()) return ReadStatus::closed;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        size_t before = data.size();
        bool open = win::read_available(impl_->extra[index], data);
        // Checked before `open`, so bytes that come together with the closing of the pipe are
        // delivered first and `closed` is reported by a later call.
        if (data.size() != before) return ReadStatus::line;
        if (!open) return ReadStatus::closed;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return ReadStatus::timeout;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        // The pauses run 1, 2, 4, 8 and then 16 ms, and the sleep above is cut to the time left
        // before the deadline.
        if (pause < std::chrono::milliseconds(10)) pause *= 2;
    }
}

void Process::close_pipe(std::size_t index) {
    if (impl_ && index < impl_->extra.size()) impl_->extra[index].reset();
}

// Serves lines from out_buf first and reads the pipe only when no full line is buffered. With
// "a\r\nb" in the buffer it returns "a" and keeps "b" for the next call.
ReadStatus Process::read_line(std::string& line, std::chrono::milliseconds timeout) {
    if (!impl_) return ReadStatus::closed;
    auto& b = impl_->out_buf;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        size_t nl = b.find('\n');
        if (nl != std::string::npos) {
            line.assign(b, 0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            b.erase(0, nl + 1);
            return ReadStatus::line;
        }
        size_t before = b.size();
        bool open = win::read_available(impl_->out, b);
        if (b.size() != before) {
            // Fresh data makes more data likely soon, so the waiting starts again from the
            // shortest pause.
            pause = std::chrono::milliseconds(1);
            continue;
        }
        if (!open) {
            // Output that ends without a newline still counts as a last line; the call after it
            // finds the buffer empty and reports `closed`.
            if (b.empty()) return ReadStatus::closed;
            line = std::move(b);
            // A moved-from string has an unspecified value, so it is emptied explicitly before the
            // next call looks at it.
            b.clear();
            return ReadStatus::line;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return ReadStatus::timeout;
        // Anonymous pipes have no waitable read with a time-out: look again after a short pause.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        if (pause < std::chrono::milliseconds(10)) pause *= 2;
    }
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    if (!impl_) return std::nullopt;
    auto ms = timeout.count() < 0 ? 0 : timeout.count();
    // INFINITE is the largest DWORD and would mean waiting without end, so longer timeouts are cut
    // to one less, about 49.7 days. Negative ones became 0, a single look.
    DWORD wait_ms = ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
    if (!impl_->check_ended(wait_ms)) return std::nullopt;
    return impl_->exit_code;
}

// Not a pure query: when the child has ended, check_ended stores its exit code and closes the
// process handle.
bool Process::running() { return impl_ && !impl_->check_ended(0); }

void Process::terminate() {
    if (!impl_ || impl_->ended || !impl_->process) return;
    TerminateProcess(impl_->process.get(), 1);
    // TerminateProcess only requests the end, so this waits until it has happened and records the
    // exit code for later calls of wait.
    impl_->check_ended(INFINITE);
}

bool process_alive(long pid) {
    if (pid <= 0 || static_cast<unsigned long long>(pid) > 0xFFFFFFFFULL) return false;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return false;
    // An ended process stays openable while any handle to it is open: it has an exit code then.
    DWORD code = 0;
    const bool ended = GetExitCodeProcess(h, &code) && code != STILL_ACTIVE;
    CloseHandle(h);
    return !ended;
}

long current_process_id() { return static_cast<long>(GetCurrentProcessId()); }

void end_process_early(int code) {
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
}

}  // namespace zovik::platform
