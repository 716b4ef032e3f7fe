#include "common/json_file.hpp"

#include <fmt/core.h>

#include "common/file_error_text.hpp"
#include "common/text.hpp"
#include "platform/file_moves.hpp"

namespace mirelune {

namespace {

// The platform's text line ending.
#ifdef _WIN32
constexpr std::string_view kNewline = "\r\n";
#else
constexpr std::string_view kNewline = "\n";
#endif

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

std::expected<json, JsonReadError> read_json_file(FileSystem& fs, const std::string& path) {
  using Kind = JsonReadError::Kind;
  auto too_large = [&] {
    return std::unexpected(
        JsonReadError{Kind::too_large, fmt::format("Bestand is te groot: {}", path)});
  };
  FileStatus st;
  if (fs.status(path, true, st) == FileError::none && st.type == FileType::file &&
      st.size > MAX_JSON_FILE_BYTES)
    return too_large();
  auto read = read_whole_file(fs, path, MAX_JSON_FILE_BYTES);
  if (!read) {
    const FileError err = read.error().error;
    // The file grew past the limit while it was read.
    if (err == FileError::too_large) return too_large();
    Kind kind = err == FileError::not_found ? Kind::missing : Kind::unreadable;
    return std::unexpected(JsonReadError{kind, fmt::format("{}: {}", file_error_text(err), path)});
  }
  const std::string& data = *read;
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

std::optional<json> load_json_file(FileSystem& fs, const std::string& path) {
  auto r = read_json_file(fs, path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

json load_json_object(FileSystem& fs, const std::string& path) {
  auto r = load_json_file(fs, path);
  if (r && r->is_object()) return std::move(*r);
  return json::object();
}

json load_json_array(FileSystem& fs, const std::string& path) {
  auto r = load_json_file(fs, path);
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

bool save_json_file(FileSystem& fs, const std::string& path, const json& value) {
  std::string text;
  try {
    text = format_json(value, kNewline);
  } catch (...) {
    return false;
  }
  const std::string folder = path_dirname(path);
  if (!folder.empty() && !make_dirs(fs, folder)) return false;
  return replace_file(fs, path, text).has_value();
}

}  // namespace mirelune
