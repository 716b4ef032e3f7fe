/*
 * Keeps a whole file system in one sorted map from path to entry, and wraps another file system so
 * that chosen steps fail. The in-memory calls turn their paths into one spelling, take the mutex
 * of a shared state and answer with an error code; files opened for writing share that state and
 * change the same file data. The wrapper asks a shared gate before each step, and only a step the
 * gate lets through goes on to the wrapped file system, apart from the first half of a torn
 * append. Files opened through the wrapper ask the same gate, so one counter numbers their steps
 * together with those of the wrapper.
 */
#include "platform/test_file_systems.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "common/paths.hpp"
#include "platform/file_moves.hpp"

namespace mirelune {

// ---- MemoryFileSystem -----------------------------------------------------------------------

namespace {

// The contents of one file, apart from its name. Readers and sizes come from content, while synced
// changes only on sync or copy, so a new file that was never synced falls back to empty in
// drop_unsynced_data.
struct FileData {
  std::string content;
  std::string synced;
  std::uint64_t id = 0;
  std::uint32_t permissions = 0644;
  std::int64_t modified_ns = 0;
};

// A default Node is a folder with no data, which is how "/" and new folders are made. A file node
// always has data, and code that finds the type to be file dereferences it without a check.
struct Node {
  FileType type = FileType::folder;
  std::shared_ptr<FileData> data;  // files only; shared by hard links
};

// As the system reads a path: "//a" and "/a/" are "/a", on Windows with "\\" as well, so no file
// can hide under a second name. Inside, every separator is "/".
std::string normal(const std::string& path) {
  std::string p;
  p.reserve(path.size());
  for (char c : path) {
    if (is_path_separator(c)) c = '/';
    // A separator is dropped when the last kept character is already one, so "/a//b/" becomes
    // "/a/b/" here and "/a/b" after the loop below, which leaves a lone "/" alone. Steps "." and
    // ".." stay as they are; only real_path resolves them.
    if (c != '/' || p.empty() || p.back() != '/') p += c;
  }
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Expects a path from normal(): "/a/b" gives "/a", "/a" gives "/", and "/" gives itself. A name
// with no separator gives ".", which is never a key of the map, so creating such an entry ends in
// not_found.
std::string parent_of(const std::string& p) {
  std::size_t cut = p.find_last_of('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : p.substr(0, cut);
}

// The wall clock in nanoseconds since its epoch; the cast is needed because the clock's own tick
// differs between platforms.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Every member is used with mutex held by the caller, as the helpers do not lock themselves. Keys
// of nodes are normalised paths, and the parent of every key but "/" is present as a folder:
// entries are added only after parent_ok, folders with children are not removed, and folders are
// not renamed.
struct MemoryFileSystem::State {
  std::mutex mutex;
  std::map<std::string, Node> nodes;
  std::vector<std::string> volumes;
  std::uint64_t next_id = 1;

  // Takes a normalised path and gives null when there is no entry. Adding other entries to a
  // std::map leaves the pointer valid, but erasing this one ends it.
  Node* find(const std::string& p) {
    auto it = nodes.find(p);
    return it == nodes.end() ? nullptr : &it->second;
  }
  // The folder that would hold p: not_found or not_folder when it cannot.
  FileError parent_ok(const std::string& p) {
    // "/" is its own parent according to parent_of, so without this line it would pass as a name
    // that can be created or renamed onto.
    if (p == "/") return FileError::exists;
    Node* parent = find(parent_of(p));
    if (!parent) return FileError::not_found;
    return parent->type == FileType::folder ? FileError::none : FileError::not_folder;
  }
  // Number of the volume p lies on: 0 for the main one, otherwise the position of the first
  // matching prefix plus one. With "/mnt" added, "/mnt" and "/mnt/a" give 1, while "/mntx" gives 0
  // because the character after the prefix must be a separator. Where prefixes nest, the one added
  // first wins.
  std::uint64_t volume_of(const std::string& p) const {
    for (std::size_t i = 0; i < volumes.size(); ++i) {
      const std::string& v = volumes[i];
      if (p == v || (p.starts_with(v) && p[v.size()] == '/')) return i + 1;
    }
    return 0;
  }
  bool has_children(const std::string& p) {
    // The trailing "/" matters: "/a-b" sorts between "/a" and "/a/b", so looking only at the key
    // after "/a" would miss the child. The search starts at the first key not below "/a/" and
    // needs to look at just that one.
    std::string prefix = p == "/" ? "/" : p + "/";
    auto it = nodes.lower_bound(prefix);
    return it != nodes.end() && it->first.starts_with(prefix) && it->first != p;
  }
  // Gives each file an id that is not used again, counted from 1. Renames and links keep the id
  // and a copy gets a new one, so two names with the same id are the same file.
  std::shared_ptr<FileData> new_file() {
    auto d = std::make_shared<FileData>();
    d->id = next_id++;
    d->modified_ns = now_ns();
    return d;
  }
};

namespace {

// A handle holds the file data itself and not its path, so it goes on writing to the same file
// after a rename or removal. It also holds the state, which keeps the mutex alive if the file
// system object is destroyed first.
class MemoryWritable final : public WritableFile {
 public:
  MemoryWritable(std::shared_ptr<MemoryFileSystem::State> state, std::shared_ptr<FileData> data)
      : m_state(std::move(state)), m_data(std::move(data)) {}
  FileError append(std::string_view data) override {
    if (!m_open) return FileError::other;
    std::lock_guard lock(m_state->mutex);
    // Data goes to the current end of the file, so handles from open_new and open_append need no
    // position, and several on one file add their pieces in the order of the calls.
    m_data->content.append(data);
    m_data->modified_ns = now_ns();
    return FileError::none;
  }
  FileError sync() override {
    if (!m_open) return FileError::other;
    std::lock_guard lock(m_state->mutex);
    // Copies the whole content, including what other handles on the same file have appended, so
    // one sync makes all of it durable.
    m_data->synced = m_data->content;
    return FileError::none;
  }
  // Closing does not sync: appended data that was not synced is still lost in drop_unsynced_data.
  // After it, every call on the handle, a second close included, answers other.
  FileError close() override {
    if (!m_open) return FileError::other;
    m_open = false;
    return FileError::none;
  }

 private:
  std::shared_ptr<MemoryFileSystem::State> m_state;
  std::shared_ptr<FileData> m_data;
  bool m_open = true;
};

// Reads from its own copy of the content, taken at open, so later appends or a drop are not seen
// and no lock is needed.
class MemoryReadable final : public ReadableFile {
 public:
  explicit MemoryReadable(std::string content) : m_content(std::move(content)) {}
  FileError read(char* buffer, std::size_t capacity, std::size_t& got) override {
    // m_pos never passes the size, so the subtraction cannot wrap. Ten bytes read with a capacity
    // of 4 give 4, 4, 2 and then 0; the end is reported as none with got at 0, not as an error.
    got = std::min(capacity, m_content.size() - m_pos);
    std::copy_n(m_content.data() + m_pos, got, buffer);
    m_pos += got;
    return FileError::none;
  }

 private:
  std::string m_content;
  std::size_t m_pos = 0;
};

}  // namespace

MemoryFileSystem::MemoryFileSystem() : m_state(std::make_shared<State>()) {
  m_state->nodes["/"] = Node{};
}
MemoryFileSystem::~MemoryFileSystem() = default;

// Records the prefix only; the folder itself still has to be made with make_folder. The volume is
// worked out anew at each call, so entries that already exist below the prefix move to the new
// volume too.
void MemoryFileSystem::add_volume(const std::string& prefix) {
  std::lock_guard lock(m_state->mutex);
  m_state->volumes.push_back(normal(prefix));
}

void MemoryFileSystem::drop_unsynced_data() {
  std::lock_guard lock(m_state->mutex);
  // Only contents go back to their last sync. Names stay as they are, so created, renamed and
  // removed entries keep their present state even without sync_folder. Data reached through
  // several hard links is reset more than once, with the same result.
  for (auto& [path, node] : m_state->nodes)
    if (node.data) node.data->content = node.data->synced;
}

FileError MemoryFileSystem::open_new(const std::string& path, std::unique_ptr<WritableFile>& out) {
  std::lock_guard lock(m_state->mutex);
  const std::string p = normal(path);
  // An existing entry of either type is refused before the parent is looked at. On any error out
  // is left untouched.
  if (m_state->find(p)) return FileError::exists;
  if (FileError err = m_state->parent_ok(p); err != FileError::none) return err;
  auto data = m_state->new_file();
  m_state->nodes[p] = Node{FileType::file, data};
  out = std::make_unique<MemoryWritable>(m_state, data);
  return FileError::none;
}

// Does not create a missing file, unlike open_new. The handle shares the node's data, so its
// appends show at once in status and in later reads.
FileError MemoryFileSystem::open_append(const std::string& path,
                                        std::unique_ptr<WritableFile>& out) {
  std::lock_guard lock(m_state->mutex);
  Node* n = m_state->find(normal(path));
  if (!n) return FileError::not_found;
  if (n->type != FileType::file) return FileError::is_folder;
  out = std::make_unique<MemoryWritable>(m_state, n->data);
  return FileError::none;
}

FileError MemoryFileSystem::open_read(const std::string& path, std::unique_ptr<ReadableFile>& out) {
  std::lock_guard lock(m_state->mutex);
  Node* n = m_state->find(normal(path));
  if (!n) return FileError::not_found;
  if (n->type != FileType::file) return FileError::is_folder;
  out = std::make_unique<MemoryReadable>(n->data->content);
  return FileError::none;
}

FileError MemoryFileSystem::status(const std::string& path, bool, FileStatus& out) {
  std::lock_guard lock(m_state->mutex);
  const std::string p = normal(path);
  Node* n = m_state->find(p);
  // A missing entry below a file answers not_folder: with a file at "/f", "/f/x" gives not_folder,
  // while "/g/x" with no "/g" gives not_found.
  if (!n)
    return m_state->parent_ok(p) == FileError::not_folder ? FileError::not_folder
                                                          : FileError::not_found;
  // Clears whatever the caller's struct held, since for a folder the size, time and id are not set
  // below.
  out = FileStatus{};
  out.type = n->type;
  out.volume = m_state->volume_of(p);
  if (n->data) {
    out.size = n->data->content.size();
    out.modified_ns = n->data->modified_ns;
    out.file_id = n->data->id;
    out.permissions = n->data->permissions;
  } else {
    out.permissions = 0755;
  }
  return FileError::none;
}

FileError MemoryFileSystem::list_folder(const std::string& path, std::vector<std::string>& names) {
  std::lock_guard lock(m_state->mutex);
  const std::string p = normal(path);
  Node* n = m_state->find(p);
  if (!n) return FileError::not_found;
  if (n->type != FileType::folder) return FileError::not_folder;
  // Cleared only once the folder is known to be valid, so a failed call leaves the caller's list
  // as it was.
  names.clear();
  const std::string prefix = p == "/" ? "/" : p + "/";
  // Keys with the same prefix lie next to each other, so the walk covers the whole subtree and
  // stops at the first key outside it. For "/a" with "/a/b", "/a/b/c" and "/a/d", the rests are
  // "b", "b/c" and "d", and the one with a separator is skipped. Names come out sorted by bytes.
  for (auto it = m_state->nodes.lower_bound(prefix);
       it != m_state->nodes.end() && it->first.starts_with(prefix); ++it) {
    std::string rest = it->first.substr(prefix.size());
    // The rest is empty only when listing "/", whose own key also starts with the prefix.
    if (!rest.empty() && rest.find('/') == std::string::npos) names.push_back(rest);
  }
  return FileError::none;
}

// Makes one level only: a missing parent is an error, which keeps every entry reachable from "/".
FileError MemoryFileSystem::make_folder(const std::string& path) {
  std::lock_guard lock(m_state->mutex);
  const std::string p = normal(path);
  if (m_state->find(p)) return FileError::exists;
  if (FileError err = m_state->parent_ok(p); err != FileError::none) return err;
  m_state->nodes[p] = Node{};
  return FileError::none;
}

FileError MemoryFileSystem::remove_file(const std::string& path) {
  std::lock_guard lock(m_state->mutex);
  const std::string p = normal(path);
  Node* n = m_state->find(p);
  if (!n) return FileError::not_found;
  if (n->type == FileType::folder) return FileError::is_folder;
  // Removes the name, not the data: other hard links and open handles keep the file's data until
  // the last of them goes.
  m_state->nodes.erase(p);
  return FileError::none;
}

FileError MemoryFileSystem::remove_folder(const std::string& path) {
  std::lock_guard lock(m_state->mutex);
  const std::string p = normal(path);
  Node* n = m_state->find(p);
  if (!n) return FileError::not_found;
  if (n->type != FileType::folder) return FileError::not_folder;
  // The root has to stay, because every other path needs it as an ancestor.
  if (p == "/") return FileError::busy;
  if (m_state->has_children(p)) return FileError::not_empty;
  m_state->nodes.erase(p);
  return FileError::none;
}

namespace {

// Shared body of both renames. The caller must already hold the mutex, which cannot be locked
// twice by one thread. All checks come before the first change, so a failed rename leaves both
// names as they were.
FileError rename_in(MemoryFileSystem::State& s, const std::string& from, const std::string& to,
                    bool replace) {
  const std::string f = normal(from), t = normal(to);
  Node* src = s.find(f);
  if (!src) return FileError::not_found;
  // A target of "/" ends here with exists, even when replacing is allowed.
  if (FileError err = s.parent_ok(t); err != FileError::none) return err;
  if (s.volume_of(f) != s.volume_of(t)) return FileError::cross_volume;
  if (src->type == FileType::folder) return FileError::unsupported;  // not needed by the program
  if (f == t) return replace ? FileError::none : FileError::exists;
  if (Node* dst = s.find(t)) {
    if (!replace) return FileError::exists;
    if (dst->type == FileType::folder) return FileError::is_folder;
  }
  // Copied before the erase, which destroys the node src points to. The copy shares the file data,
  // so id, synced content and open handles follow the file to its new name.
  Node moved = *src;
  s.nodes.erase(f);
  s.nodes[t] = std::move(moved);
  return FileError::none;
}

}  // namespace

FileError MemoryFileSystem::rename_replace(const std::string& from, const std::string& to) {
  std::lock_guard lock(m_state->mutex);
  return rename_in(*m_state, from, to, true);
}

FileError MemoryFileSystem::rename_noreplace(const std::string& from, const std::string& to) {
  std::lock_guard lock(m_state->mutex);
  return rename_in(*m_state, from, to, false);
}

FileError MemoryFileSystem::link(const std::string& from, const std::string& to) {
  std::lock_guard lock(m_state->mutex);
  const std::string f = normal(from), t = normal(to);
  Node* src = m_state->find(f);
  if (!src) return FileError::not_found;
  // Only files can have a second name, so a folder never appears at two places in the tree.
  if (src->type != FileType::file) return FileError::no_permission;
  if (m_state->find(t)) return FileError::exists;
  if (FileError err = m_state->parent_ok(t); err != FileError::none) return err;
  if (m_state->volume_of(f) != m_state->volume_of(t)) return FileError::cross_volume;
  // Copying the node copies the pointer, not the data: writes, syncs and permissions made through
  // one name show through the other.
  Node copy = *src;
  m_state->nodes[t] = std::move(copy);
  return FileError::none;
}

// Makes an independent file with its own id. Unlike the renames and link, it does not compare
// volumes, so it also works where those answer cross_volume.
FileError MemoryFileSystem::copy_new(const std::string& from, const std::string& to) {
  std::lock_guard lock(m_state->mutex);
  const std::string f = normal(from), t = normal(to);
  Node* src = m_state->find(f);
  if (!src) return FileError::not_found;
  if (src->type != FileType::file) return FileError::is_folder;
  if (m_state->find(t)) return FileError::exists;
  if (FileError err = m_state->parent_ok(t); err != FileError::none) return err;
  auto data = m_state->new_file();
  data->content = src->data->content;
  // The copy counts as durable at once and survives drop_unsynced_data with no sync, even when the
  // source's content was itself not yet synced.
  data->synced = data->content;
  data->permissions = src->data->permissions;
  // Replaces the time set by new_file, so the copy keeps the age of its source.
  data->modified_ns = src->data->modified_ns;
  m_state->nodes[t] = Node{FileType::file, data};
  return FileError::none;
}

FileError MemoryFileSystem::set_permissions(const std::string& path, std::uint32_t permissions) {
  std::lock_guard lock(m_state->mutex);
  Node* n = m_state->find(normal(path));
  if (!n) return FileError::not_found;
  // A folder accepts the call but keeps nothing, and status goes on reporting 0755 for it. For
  // files the value is stored and reported, but the opens here do not check it.
  if (n->data) n->data->permissions = permissions;
  return FileError::none;
}

FileError MemoryFileSystem::real_path(const std::string& path, std::string& out) {
  // Lexical resolution is exact where no step is a link; a relative path starts at "/".
  const std::string p = normalize_path(path.starts_with('/') ? path : "/" + path, PathRules::posix);
  std::lock_guard lock(m_state->mutex);
  // Only the resolved path has to exist; out is set only when it does.
  if (!m_state->find(p)) return FileError::not_found;
  out = p;
  return FileError::none;
}

// Nothing has to be flushed, since names survive drop_unsynced_data anyway; the call only checks
// that the path is a folder. An empty path stands for "/".
FileError MemoryFileSystem::sync_folder(const std::string& path) {
  std::lock_guard lock(m_state->mutex);
  Node* n = m_state->find(normal(path.empty() ? "/" : path));
  if (!n) return FileError::not_found;
  return n->type == FileType::folder ? FileError::none : FileError::not_folder;
}

// ---- FaultInjectingFileSystem ---------------------------------------------------------------

const char* step_name(FileStep step) {
  switch (step) {
    case FileStep::open_new:
      return "open_new";
    case FileStep::open_append:
      return "open_append";
    case FileStep::open_read:
      return "open_read";
    case FileStep::read:
      return "read";
    case FileStep::append:
      return "append";
    case FileStep::sync:
      return "sync";
    case FileStep::close:
      return "close";
    case FileStep::status:
      return "status";
    case FileStep::list_folder:
      return "list_folder";
    case FileStep::make_folder:
      return "make_folder";
    case FileStep::remove_file:
      return "remove_file";
    case FileStep::remove_folder:
      return "remove_folder";
    case FileStep::rename_replace:
      return "rename_replace";
    case FileStep::rename_noreplace:
      return "rename_noreplace";
    case FileStep::link:
      return "link";
    case FileStep::copy_new:
      return "copy_new";
    case FileStep::set_permissions:
      return "set_permissions";
    case FileStep::sync_folder:
      return "sync_folder";
    case FileStep::real_path:
      return "real_path";
  }
  return "?";
}

// The gate used by the wrapper and every file opened through it. Shared ownership lets open files
// outlive the wrapper, and a new rule or cut applies to files that are already open.
struct FaultInjectingFileSystem::Shared {
  std::mutex mutex;
  Rule rule;
  std::size_t steps = 0;
  // The largest value stands for no cut, as the step count does not reach it in practice.
  std::size_t cut_at = static_cast<std::size_t>(-1);
  bool cut_torn = false;

  // Counts the step, then decides on it: the cut comes first, and the rule is not asked once the
  // cut is reached. With cut_at 3, steps 0, 1 and 2 go to the rule, and step 3 and all later ones
  // fail with io.
  Fault ask(FileStep step, const std::string& path, const std::string& path2) {
    Rule r;
    {
      std::lock_guard lock(mutex);
      std::size_t n = steps++;
      if (n >= cut_at) return Fault{FileError::io, cut_torn && step == FileStep::append};
      // The rule is copied under the lock but called after it is released, so it may itself call
      // set_rule, steps or the wrapper without a deadlock. For the same reason, several threads
      // can be inside the rule at once.
      r = rule;
    }
    return r ? r(step, path, path2) : Fault{};
  }
};

namespace {

using Shared = FaultInjectingFileSystem::Shared;

class FaultWritable final : public WritableFile {
 public:
  FaultWritable(std::shared_ptr<Shared> shared, std::unique_ptr<WritableFile> base,
                std::string path)
      : m_shared(std::move(shared)), m_base(std::move(base)), m_path(std::move(path)) {}
  FileError append(std::string_view data) override {
    Fault f = m_shared->ask(FileStep::append, m_path, {});
    if (f.error == FileError::none) return m_base->append(data);
    // Half is rounded down: 5 bytes write 2, and a single byte writes nothing. The result of this
    // write is dropped, because the caller gets the injected error either way. With error none,
    // torn has no effect.
    if (f.torn) m_base->append(data.substr(0, data.size() / 2));
    return f.error;
  }
  FileError sync() override {
    Fault f = m_shared->ask(FileStep::sync, m_path, {});
    return f.error != FileError::none ? f.error : m_base->sync();
  }
  FileError close() override {
    Fault f = m_shared->ask(FileStep::close, m_path, {});
    // A refused close does not reach the wrapped file, which stays open until a later close or
    // until this handle is destroyed.
    return f.error != FileError::none ? f.error : m_base->close();
  }

 private:
  std::shared_ptr<Shared> m_shared;
  std::unique_ptr<WritableFile> m_base;
  std::string m_path;
};

class FaultReadable final : public ReadableFile {
 public:
  FaultReadable(std::shared_ptr<Shared> shared, std::unique_ptr<ReadableFile> base,
                std::string path)
      : m_shared(std::move(shared)), m_base(std::move(base)), m_path(std::move(path)) {}
  FileError read(char* buffer, std::size_t capacity, std::size_t& got) override {
    // Set before the gate is asked, so a refused read never leaves an old count for the caller to
    // use.
    got = 0;
    Fault f = m_shared->ask(FileStep::read, m_path, {});
    return f.error != FileError::none ? f.error : m_base->read(buffer, capacity, got);
  }

 private:
  std::shared_ptr<Shared> m_shared;
  std::unique_ptr<ReadableFile> m_base;
  std::string m_path;
};

}  // namespace

// An empty rule lets every step through, so the wrapper then only counts.
FaultInjectingFileSystem::FaultInjectingFileSystem(std::shared_ptr<FileSystem> base, Rule rule)
    : m_base(std::move(base)), m_shared(std::make_shared<Shared>()) {
  m_shared->rule = std::move(rule);
}
FaultInjectingFileSystem::~FaultInjectingFileSystem() = default;

void FaultInjectingFileSystem::set_rule(Rule rule) {
  std::lock_guard lock(m_shared->mutex);
  m_shared->rule = std::move(rule);
}

// The number is counted from the wrapper's creation, not from this call: after 10 steps,
// cut_off_at(3) makes the very next step fail. A test can learn the count from steps() in a full
// run and then repeat the run with a cut at each number below it.
void FaultInjectingFileSystem::cut_off_at(std::size_t step, bool torn) {
  std::lock_guard lock(m_shared->mutex);
  m_shared->cut_at = step;
  m_shared->cut_torn = torn;
}

std::size_t FaultInjectingFileSystem::steps() const {
  std::lock_guard lock(m_shared->mutex);
  return m_shared->steps;
}

// Returns from the enclosing method when the gate refuses, so it has to come before any use of
// m_base. The do-while makes it a single statement, and {} for b passes an empty second path.
#define MIRELUNE_FAULT(step, a, b)                  \
  do {                                              \
    Fault f = m_shared->ask(FileStep::step, a, b);  \
    if (f.error != FileError::none) return f.error; \
  } while (0)

FileError FaultInjectingFileSystem::open_new(const std::string& path,
                                             std::unique_ptr<WritableFile>& out) {
  MIRELUNE_FAULT(open_new, path, {});
  std::unique_ptr<WritableFile> base;
  FileError err = m_base->open_new(path, base);
  // The file is wrapped only on success, so that its own steps are counted and can fail too. An
  // error from the wrapped file system is passed on with out untouched, and the step still counts.
  if (err == FileError::none)
    out = std::make_unique<FaultWritable>(m_shared, std::move(base), path);
  return err;
}
FileError FaultInjectingFileSystem::open_append(const std::string& path,
                                                std::unique_ptr<WritableFile>& out) {
  MIRELUNE_FAULT(open_append, path, {});
  std::unique_ptr<WritableFile> base;
  FileError err = m_base->open_append(path, base);
  if (err == FileError::none)
    out = std::make_unique<FaultWritable>(m_shared, std::move(base), path);
  return err;
}
FileError FaultInjectingFileSystem::open_read(const std::string& path,
                                              std::unique_ptr<ReadableFile>& out) {
  MIRELUNE_FAULT(open_read, path, {});
  std::unique_ptr<ReadableFile> base;
  FileError err = m_base->open_read(path, base);
  if (err == FileError::none)
    out = std::make_unique<FaultReadable>(m_shared, std::move(base), path);
  return err;
}
FileError FaultInjectingFileSystem::status(const std::string& path, bool follow_links,
                                           FileStatus& out) {
  MIRELUNE_FAULT(status, path, {});
  return m_base->status(path, follow_links, out);
}
FileError FaultInjectingFileSystem::list_folder(const std::string& path,
                                                std::vector<std::string>& names) {
  MIRELUNE_FAULT(list_folder, path, {});
  return m_base->list_folder(path, names);
}
FileError FaultInjectingFileSystem::make_folder(const std::string& path) {
  MIRELUNE_FAULT(make_folder, path, {});
  return m_base->make_folder(path);
}
FileError FaultInjectingFileSystem::remove_file(const std::string& path) {
  MIRELUNE_FAULT(remove_file, path, {});
  return m_base->remove_file(path);
}
FileError FaultInjectingFileSystem::remove_folder(const std::string& path) {
  MIRELUNE_FAULT(remove_folder, path, {});
  return m_base->remove_folder(path);
}
FileError FaultInjectingFileSystem::rename_replace(const std::string& from, const std::string& to) {
  // The rule sees the source as path and the target as path2, as it does for the other calls that
  // take two paths.
  MIRELUNE_FAULT(rename_replace, from, to);
  return m_base->rename_replace(from, to);
}
FileError FaultInjectingFileSystem::rename_noreplace(const std::string& from,
                                                     const std::string& to) {
  MIRELUNE_FAULT(rename_noreplace, from, to);
  return m_base->rename_noreplace(from, to);
}
FileError FaultInjectingFileSystem::link(const std::string& from, const std::string& to) {
  MIRELUNE_FAULT(link, from, to);
  return m_base->link(from, to);
}
FileError FaultInjectingFileSystem::copy_new(const std::string& from, const std::string& to) {
  MIRELUNE_FAULT(copy_new, from, to);
  return m_base->copy_new(from, to);
}
FileError FaultInjectingFileSystem::set_permissions(const std::string& path,
                                                    std::uint32_t permissions) {
  MIRELUNE_FAULT(set_permissions, path, {});
  return m_base->set_permissions(path, permissions);
}
FileError FaultInjectingFileSystem::sync_folder(const std::string& path) {
  MIRELUNE_FAULT(sync_folder, path, {});
  return m_base->sync_folder(path);
}

FileError FaultInjectingFileSystem::real_path(const std::string& path, std::string& out) {
  MIRELUNE_FAULT(real_path, path, {});
  return m_base->real_path(path, out);
}

#undef MIRELUNE_FAULT

}  // namespace mirelune
