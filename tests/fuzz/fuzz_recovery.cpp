// Recovery and undo on arbitrary records. Whatever the write-ahead record and undo.json say
// (the text before the first NUL is undo.json, the rest the record), no photo's content may
// leave the disk: recovery only removes what is provably a second copy, or a temporary copy of
// its own.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/event_hub.hpp"
#include "filing/move_batch.hpp"
#include "fuzz_support.hpp"
#include "platform/test_file_systems.hpp"

namespace {

using namespace mirelune;

std::string read_all(FileSystem& fs, const std::string& path) {
  std::unique_ptr<ReadableFile> file;
  if (fs.open_read(path, file) != FileError::none) __builtin_trap();
  std::string out;
  char buffer[4096];
  for (std::size_t got = 1; got > 0;) {
    if (file->read(buffer, sizeof buffer, got) != FileError::none) __builtin_trap();
    out.append(buffer, got);
  }
  return out;
}

void write_all(FileSystem& fs, const std::string& path, std::string_view content) {
  std::unique_ptr<WritableFile> file;
  if (fs.open_new(path, file) != FileError::none || file->append(content) != FileError::none ||
      file->sync() != FileError::none || file->close() != FileError::none)
    __builtin_trap();
}

// The contents of every file but the program's own and the temporary copies.
void photo_contents(FileSystem& fs, const std::string& folder, std::set<std::string>& out) {
  std::vector<std::string> names;
  if (fs.list_folder(folder, names) != FileError::none) return;
  for (const auto& name : names) {
    const std::string path = (folder == "/" ? "" : folder) + "/" + name;
    // The program's own files, and their temporary twins, are not photos.
    if (path == "/data/undo.json" || path == "/data/moves.journal" ||
        (folder == "/data" && name.starts_with(".")))
      continue;
    FileStatus st;
    if (fs.status(path, false, st) != FileError::none) __builtin_trap();
    if (st.type == FileType::folder)
      photo_contents(fs, path, out);
    else if (st.type == FileType::file && !name.starts_with(".mirelune-"))
      out.insert(read_all(fs, path));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [undo_text, record_text] = fuzz::split_at_nul(fuzz::as_text(data, size));
  auto fs = std::make_shared<MemoryFileSystem>();
  fs->add_volume("/usb");
  for (const char* folder : {"/data", "/in", "/out", "/out/Natuur", "/usb", "/usb/in"})
    fs->make_folder(folder);
  write_all(*fs, "/in/a.jpg", "A");
  write_all(*fs, "/in/b.jpg", "B");
  write_all(*fs, "/out/Natuur/a.jpg", "A");  // a finished copy of /in/a.jpg
  write_all(*fs, "/out/Natuur/c.jpg", "C");
  write_all(*fs, "/out/Natuur/.mirelune-0011223344556677-0.tmp", "B");
  write_all(*fs, "/usb/in/d.jpg", "D");
  if (!undo_text.empty()) write_all(*fs, "/data/undo.json", undo_text);
  if (!record_text.empty()) write_all(*fs, "/data/moves.journal", record_text);

  std::set<std::string> before;
  photo_contents(*fs, "/", before);

  EventHub events;
  std::set<std::string> processed;
  FilingDeps deps;
  deps.fs = fs;
  deps.events = &events;
  deps.compute_dest_dir = [](const std::string& parent, const std::string& category,
                             const std::string&) { return parent + "/" + category; };
  deps.undo_path = "/data/undo.json";
  deps.load_processed = [&] { return processed; };
  deps.save_processed = [&](const std::set<std::string>& names) { processed = names; };
  deps.set_stats = [](long long, long long) {};
  deps.set_failed = [](long long) {};
  Filing filing(deps);
  filing.recover();
  filing.undo();
  filing.recover();

  std::set<std::string> after;
  photo_contents(*fs, "/", after);
  for (const auto& content : before) {
    if (after.contains(content)) continue;
    std::fprintf(stderr, "lost the photo with content \"%s\"; the log said:\n%s\n", content.c_str(),
                 events.log_entries().dump(1).c_str());
    __builtin_trap();
  }
  return 0;
}
