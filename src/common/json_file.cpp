#include "common/json_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/core.h>

#include "common/fs_util.hpp"
#include "common/text.hpp"

namespace mirelune {

namespace {

constexpr std::string_view kNewline = "\n";  // the platform's text line ending (POSIX)

std::string errno_text(int err) {
  return std::strerror(err);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The parser builds every nested container before it finds out the text is broken, so a file of
// nothing but "[" would cost gigabytes. No file the program writes nests deeper than a few levels.
constexpr int kMaxDepth = 256;

bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::expected<json, JsonReadError> read_json_file(const std::string& path) {
  using Kind = JsonReadError::Kind;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    Kind kind = err == ENOENT ? Kind::missing : Kind::unreadable;
    return std::unexpected(JsonReadError{kind, fmt::format("{}: {}", errno_text(err), path)});
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(JsonReadError{Kind::unreadable, fmt::format("Geen bestand: {}", path)});
  }
  if (static_cast<unsigned long long>(st.st_size) > MAX_JSON_FILE_BYTES) {
    ::close(fd);
    return std::unexpected(
        JsonReadError{Kind::too_large, fmt::format("Bestand is te groot: {}", path)});
  }
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(
          JsonReadError{Kind::unreadable, fmt::format("{}: {}", errno_text(err), path)});
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // The file may grow while we read it.
    if (data.size() > MAX_JSON_FILE_BYTES) {
      ::close(fd);
      return std::unexpected(
          JsonReadError{Kind::too_large, fmt::format("Bestand is te groot: {}", path)});
    }
  }
  ::close(fd);
  if (!is_valid_utf8(data))
    return std::unexpected(
        JsonReadError{Kind::not_utf8, fmt::format("Geen geldige UTF-8-tekst: {}", path)});
  // nlohmann skips a byte-order mark silently; the files' form has none, so one means damage.
  if (data.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(JsonReadError{
        Kind::not_json, fmt::format("Onverwacht byte-order-teken aan het begin: {}", path)});
  if (!nesting_within_limit(data))
    return std::unexpected(
        JsonReadError{Kind::not_json, fmt::format("Te diep geneste JSON: {}", path)});
  json value = json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded())
    return std::unexpected(
        JsonReadError{Kind::not_json, fmt::format("Geen geldige JSON: {}", path)});
  return value;
}

std::optional<json> load_json_file(const std::string& path) {
  auto r = read_json_file(path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

json load_json_object(const std::string& path) {
  auto r = load_json_file(path);
  if (r && r->is_object()) return std::move(*r);
  return json::object();
}

json load_json_array(const std::string& path) {
  auto r = load_json_file(path);
  if (r && r->is_array()) return std::move(*r);
  return json::array();
}

std::string format_json(const json& value, std::string_view newline) {
  // dump(2) already writes empty containers as "[]"/"{}" and ": " after keys; newlines it
  // emits are all structural, because texts escape theirs as \n.
  std::string text = value.dump(2, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
  if (newline == "\n") return text;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == '\n')
      out.append(newline);
    else
      out += c;
  }
  return out;
}

bool save_json_file(const std::string& path, const json& value) {
  std::string text;
  try {
    text = format_json(value, kNewline);
  } catch (...) {
    return false;
  }
  std::filesystem::path target(path);
  std::string folder = target.parent_path().string();
  if (!make_folders(folder)) return false;

  // A fresh name beside the target; O_EXCL makes it ours, and the mode follows the umask.
  static std::atomic<unsigned> counter{0};
  std::string tmpl;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmpl = fmt::format("{}.{}.tmp-{}-{}", folder.empty() ? std::string() : folder + "/",
                       target.filename().string(), ::getpid(), counter.fetch_add(1));
    fd = ::open(tmpl.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  // Keep the permissions of the file we replace.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmpl.c_str(), path.c_str()) != 0) {
    ::unlink(tmpl.c_str());
    return false;
  }
  // Make the rename itself durable.
  int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace mirelune
