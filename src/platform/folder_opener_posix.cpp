#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/folder_opener.hpp"

extern char** environ;

namespace mirelune {
namespace {

class XdgFolderOpener final : public FolderOpener {
 public:
  std::expected<void, OpenerError> open(const std::string& folder) override {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // "--" is not understood by xdg-open; a folder path is always absolute here, so it can
    // never be read as an option.
    std::string path = folder;
    char* argv[] = {const_cast<char*>("xdg-open"), path.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == ENOENT) return std::unexpected(OpenerError{OpenerError::Kind::not_installed});
    if (rc != 0) return std::unexpected(OpenerError{OpenerError::Kind::system, rc});
    // xdg-open hands over to the file manager and ends; reap it so no zombie stays.
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return {};
  }
};

}  // namespace

std::shared_ptr<FolderOpener> xdg_folder_opener() {
  return std::make_shared<XdgFolderOpener>();
}

}  // namespace mirelune
