#include <windows.h>
// After windows.h, which they build on.
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/instance_channel.hpp"
#include "platform/single_instance.hpp"
#include "platform/win_path.hpp"
#include "platform/win_text.hpp"

namespace mirelune {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using instance_channel::kRequest;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : m_h(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() {
    if (m_h) CloseHandle(m_h);
  }
  Handle(Handle&& other) noexcept : m_h(std::exchange(other.m_h, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    std::swap(m_h, other.m_h);
    return *this;
  }
  HANDLE get() const { return m_h; }
  explicit operator bool() const { return m_h != nullptr; }

 private:
  HANDLE m_h = nullptr;
};

// The pipe is machine-wide, so its name stands for the settings folder as the file system sees
// it: absolute, normalised, and without case, which NTFS does not tell apart. A hash keeps any
// folder within the length a pipe name may have; it only names, the pipe's rights protect.
std::wstring pipe_name(const std::string& settings_dir) {
  std::wstring path;
  if (win_path(settings_dir, path) != FileError::none) path = to_wide(settings_dir);
  std::wstring folded(path.size(), L'\0');
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, path.c_str(),
                              static_cast<int>(path.size()), folded.data(),
                              static_cast<int>(folded.size()), nullptr, nullptr, 0);
  folded.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  Md5 digest;
  digest.update(from_wide_exact(n > 0 ? folded : path));
  return L"\\\\.\\pipe\\Mirelune-" + to_wide(digest.finish_hex().value_or("settings"));
}

// The user a process runs as, as the bytes of its SID; empty when it cannot be read.
std::vector<unsigned char> user_of(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  const Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  // Whole pointers, so the TOKEN_USER inside is aligned.
  std::vector<void*> info(size / sizeof(void*) + 1);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, info.data(),
                                        static_cast<DWORD>(info.size() * sizeof(void*)), &size))
    return {};
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid;
  if (!IsValidSid(sid)) return {};
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return {bytes, bytes + GetLengthSid(sid)};
}

// The other end of the pipe must be this user: the first copy hands out the page's key.
bool runs_as_this_user(ULONG pid) {
  const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  const std::vector<unsigned char> theirs = user_of(process.get());
  return !theirs.empty() && theirs == user_of(GetCurrentProcess());
}

// Only this user may open the pipe or make another instance of it; nobody else is named in it.
class OwnerOnly {
 public:
  OwnerOnly() {
    const std::vector<unsigned char> me = user_of(GetCurrentProcess());
    LPWSTR sid = nullptr;
    if (me.empty() || !ConvertSidToStringSidW(const_cast<unsigned char*>(me.data()), &sid)) return;
    const std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sid) + L")";
    LocalFree(sid);
    ConvertStringSecurityDescriptorToSecurityDescriptorW(
        sddl.c_str(), SDDL_REVISION_1, &m_attributes.lpSecurityDescriptor, nullptr);
  }
  ~OwnerOnly() { LocalFree(m_attributes.lpSecurityDescriptor); }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;

  // Nothing when the descriptor could not be made: then there is no pipe either.
  SECURITY_ATTRIBUTES* get() { return m_attributes.lpSecurityDescriptor ? &m_attributes : nullptr; }

 private:
  SECURITY_ATTRIBUTES m_attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

// One overlapped step on the pipe, so that it ends at the stop event (when given) or after
// `limit`, rather than whenever the peer pleases.
class Step {
 public:
  Step() : m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) { m_io.hEvent = m_event.get(); }
  OVERLAPPED* io() { return m_event ? &m_io : nullptr; }

  // `started` is what the call that began the step returned. The count of bytes it moved, or
  // nothing when it failed, was stopped or ran out of time.
  std::optional<DWORD> finish(HANDLE pipe, BOOL started, HANDLE stop, Clock::duration limit) {
    DWORD done = 0;
    if (started)
      return GetOverlappedResult(pipe, &m_io, &done, FALSE) ? std::optional(done) : std::nullopt;
    if (GetLastError() != ERROR_IO_PENDING) return std::nullopt;
    const HANDLE waits[] = {m_event.get(), stop};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    const DWORD woke = WaitForMultipleObjects(
        stop ? 2 : 1, waits, FALSE,
        limit == Clock::duration::max() ? INFINITE : static_cast<DWORD>(ms > 0 ? ms : 0));
    if (woke == WAIT_OBJECT_0)
      return GetOverlappedResult(pipe, &m_io, &done, FALSE) ? std::optional(done) : std::nullopt;
    // The system must be done with the step before it goes.
    CancelIoEx(pipe, &m_io);
    GetOverlappedResult(pipe, &m_io, &done, TRUE);
    return std::nullopt;
  }

 private:
  Handle m_event;
  OVERLAPPED m_io{};
};

bool write_all(HANDLE pipe, std::string_view text, HANDLE stop) {
  const auto deadline = Clock::now() + instance_channel::kLineTime;
  while (!text.empty()) {
    Step step;
    if (!step.io()) return false;
    const BOOL started =
        WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), nullptr, step.io());
    const auto wrote = step.finish(pipe, started, stop, deadline - Clock::now());
    if (!wrote || *wrote == 0) return false;
    text.remove_prefix(*wrote);
  }
  return true;
}

// One line, without its line end; nothing when it does not come whole in time.
std::optional<std::string> read_line(HANDLE pipe, HANDLE stop) {
  const auto deadline = Clock::now() + instance_channel::kLineTime;
  std::string line;
  char buffer[512];
  while (line.size() < instance_channel::kMaxLine) {
    Step step;
    if (!step.io()) return std::nullopt;
    const BOOL started = ReadFile(pipe, buffer, sizeof buffer, nullptr, step.io());
    const auto got = step.finish(pipe, started, stop, deadline - Clock::now());
    if (!got || *got == 0) return std::nullopt;
    line.append(buffer, *got);
    if (const auto end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      return line;
    }
  }
  return std::nullopt;
}

// Answers later starts one at a time on the one instance of the pipe, until `stop` is set.
void answer_later_starts(HANDLE pipe, HANDLE stop, const HandOver& hand_over) {
  for (;;) {
    Step connect;
    if (!connect.io()) return;
    const BOOL started = ConnectNamedPipe(pipe, connect.io());
    bool connected = !started && GetLastError() == ERROR_PIPE_CONNECTED;
    if (!connected) {
      connected = connect.finish(pipe, started, stop, Clock::duration::max()).has_value();
      // A start that hung up before it was taken; anything else would only come again.
      if (!connected && GetLastError() != ERROR_NO_DATA) return;
    }
    if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return;
    ULONG client = 0;
    if (connected && GetNamedPipeClientProcessId(pipe, &client) && runs_as_this_user(client) &&
        read_line(pipe, stop) == kRequest && write_all(pipe, hand_over() + "\n", stop)) {
      // Disconnecting throws away what the other end has not read yet: wait for it to hang up.
      read_line(pipe, stop);
    }
    DisconnectNamedPipe(pipe);
  }
}

class NoGuard : public InstanceGuard {
 public:
  void serve(HandOver) override {}
};

// The lock is the open file itself, shared with nobody; the system closes it when the process
// ends, however it ends. Later starts are answered on a named pipe that only this user can open,
// made as the pipe's first instance so that no other process can have taken the name first.
class WinGuard : public InstanceGuard {
 public:
  WinGuard(HANDLE lock, std::wstring pipe_name) : m_lock(lock), m_pipe_name(std::move(pipe_name)) {}
  ~WinGuard() override {
    if (m_thread.joinable()) {
      SetEvent(m_stop.get());
      m_thread.join();
    }
  }

  void serve(HandOver hand_over) override {
    if (m_pipe) return;
    OwnerOnly rights;
    if (!rights.get()) return;
    Handle pipe(CreateNamedPipeW(
        m_pipe_name.c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        instance_channel::kMaxLine, instance_channel::kMaxLine, 0, rights.get()));
    Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // A name another process took first: later starts find a pipe that is not ours and refuse it.
    if (!pipe || !stop) return;
    m_pipe = std::move(pipe);
    m_stop = std::move(stop);
    m_thread =
        std::thread([pipe = m_pipe.get(), stop = m_stop.get(), hand_over = std::move(hand_over)] {
          answer_later_starts(pipe, stop, hand_over);
        });
  }

 private:
  Handle m_lock;
  std::wstring m_pipe_name;
  Handle m_pipe;
  Handle m_stop;
  std::thread m_thread;
};

// The first copy's answer; `retry` when it is not serving yet or is busy with another start.
std::optional<std::string> ask_first(const std::wstring& name, Clock::time_point deadline,
                                     bool& retry) {
  retry = false;
  // Identification only: a pipe that is not the first copy's must not act as this user.
  const Handle pipe(
      CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!pipe) {
    const DWORD why = GetLastError();
    if (why == ERROR_PIPE_BUSY) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() > 0) WaitNamedPipeW(name.c_str(), static_cast<DWORD>(left.count()));
    }
    retry = why == ERROR_FILE_NOT_FOUND || why == ERROR_PIPE_BUSY;
    return std::nullopt;
  }
  ULONG server = 0;
  if (!GetNamedPipeServerProcessId(pipe.get(), &server) || !runs_as_this_user(server))
    return std::nullopt;
  if (!write_all(pipe.get(), std::string(kRequest) + "\n", nullptr)) return std::nullopt;
  return read_line(pipe.get(), nullptr);
}

}  // namespace

InstanceClaim claim_instance(const std::string& settings_dir,
                             std::chrono::milliseconds wait_for_first) {
  std::wstring dir = to_wide(settings_dir);
  // The shell makes the missing folders of a path with backslashes only.
  std::replace(dir.begin(), dir.end(), L'/', L'\\');
  SHCreateDirectoryExW(nullptr, dir.c_str(), nullptr);
  const std::wstring lock_path = dir + L"\\mirelune.lock";
  const std::wstring pipe = pipe_name(settings_dir);
  const auto deadline = Clock::now() + wait_for_first;
  for (;;) {
    HANDLE lock =
        CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (lock != INVALID_HANDLE_VALUE) return std::make_unique<WinGuard>(lock, pipe);
    if (GetLastError() != ERROR_SHARING_VIOLATION) return std::make_unique<NoGuard>();
    bool retry = false;
    if (auto answer = ask_first(pipe, deadline, retry)) return FirstCopyAnswer{std::move(*answer)};
    if (!retry || Clock::now() >= deadline) return FirstCopyUnreachable{};
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace mirelune
