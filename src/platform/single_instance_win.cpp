#include <windows.h>
// After windows.h, which it builds on.
#include <shlobj.h>

#include <chrono>
#include <thread>

#include "platform/single_instance.hpp"
#include "platform/win_text.hpp"

namespace mirelune {

namespace {

using namespace std::chrono_literals;

// Only for a first copy that is ending right now: without a channel there is nothing to wait for.
constexpr auto kWaitForFirst = 1s;

class NoGuard : public InstanceGuard {
 public:
  void serve(HandOver) override {}
};

// The lock is the open file itself, shared with nobody; the system closes it when the process
// ends, however it ends. No channel to the first copy yet: a later start is refused.
class WinGuard : public InstanceGuard {
 public:
  explicit WinGuard(HANDLE lock) : m_lock(lock) {}
  ~WinGuard() override { CloseHandle(m_lock); }
  void serve(HandOver) override {}

 private:
  HANDLE m_lock;
};

}  // namespace

InstanceClaim claim_instance(const std::string& settings_dir) {
  const std::wstring dir = to_wide(settings_dir);
  SHCreateDirectoryExW(nullptr, dir.c_str(), nullptr);
  const std::wstring lock_path = dir + L"\\mirelune.lock";
  const auto deadline = std::chrono::steady_clock::now() + kWaitForFirst;
  for (;;) {
    HANDLE lock =
        CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (lock != INVALID_HANDLE_VALUE) return std::make_unique<WinGuard>(lock);
    if (GetLastError() != ERROR_SHARING_VIOLATION) return std::make_unique<NoGuard>();
    if (std::chrono::steady_clock::now() >= deadline) return FirstCopyUnreachable{};
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace mirelune
