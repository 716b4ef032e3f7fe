#include "filing/move_batch.hpp"

#include <fmt/format.h>

#include "common/json_file.hpp"

#include <cmath>
#include <limits>

namespace mirelune {
namespace {

const std::string* text_field(const json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Whole number; missing, null or not a number counts 0.
long long tokens_of(const json& item) {
  auto it = item.find("tokens_used");
  if (it == item.end()) return 0;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())
               ? std::numeric_limits<long long>::max()
               : static_cast<long long>(v);
  }
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    if (std::isfinite(d) && std::fabs(d) < 9.0e18) return static_cast<long long>(d);
  }
  return 0;
}

// The name in messages: the item's file name, else that of its path, else its position.
std::string display_name(const json& item, std::size_t i) {
  if (item.is_object()) {
    if (auto f = text_field(item, "filename"); f && !f->empty()) return *f;
    if (auto s = text_field(item, "src_path"); s && !path_basename(*s).empty())
      return path_basename(*s);
  }
  return fmt::format("foto {}", i);
}

struct ItemFailure {
  std::string error;
};

}  // namespace

std::string format_int_nl(long long value) {
  // Through unsigned so that the most negative value has digits too.
  unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                           : static_cast<unsigned long long>(value);
  std::string digits = std::to_string(magnitude);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

bool is_plain_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

TurnQueue::Ticket TurnQueue::take() {
  std::lock_guard lock(m_mutex);
  return m_next++;
}

bool TurnQueue::wait(Ticket ticket, std::stop_token stop) {
  std::unique_lock lock(m_mutex);
  if (m_cv.wait(lock, stop, [&] { return m_serving == ticket; })) return true;
  m_abandoned.insert(ticket);
  skip_abandoned();
  m_cv.notify_all();
  return false;
}

void TurnQueue::abandon(Ticket ticket) {
  std::lock_guard lock(m_mutex);
  m_abandoned.insert(ticket);
  skip_abandoned();
  m_cv.notify_all();
}

void TurnQueue::finish() {
  std::lock_guard lock(m_mutex);
  ++m_serving;
  skip_abandoned();
  m_cv.notify_all();
}

bool TurnQueue::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(m_mutex);
  return m_cv.wait_until(lock, deadline, [&] { return m_serving == m_next; });
}

void TurnQueue::skip_abandoned() {
  while (m_abandoned.erase(m_serving) > 0) ++m_serving;
}

struct Filing::Progress {
  json journal = json::array();
  std::set<std::string> moved_names;
  std::size_t unflushed = 0;
  bool flushed_once = false;
  std::chrono::steady_clock::time_point last_flush = std::chrono::steady_clock::now();
};

Filing::Filing(FilingDeps deps) : m_deps(std::move(deps)) {}

void Filing::_save_undo_data(const json& entries) {
  m_deps.save_json(m_deps.undo_path, entries);
}

void Filing::flush(Progress& p) {
  if (p.unflushed == 0) return;
  // Journal first: a move it lists can be undone even if the register misses its name.
  _save_undo_data(p.journal);
  auto names = m_deps.load_processed();
  names.insert(p.moved_names.begin(), p.moved_names.end());
  m_deps.save_processed(names);
  p.unflushed = 0;
  p.flushed_once = true;
  p.last_flush = std::chrono::steady_clock::now();
}

void Filing::_do_move(const json& items, std::stop_token stop) {
  EventHub& events = *m_deps.events;
  FileOps& ops = *m_deps.ops;
  const std::size_t total = items.is_array() ? items.size() : 0;
  events.push("progress", progress_payload(0, total, "Foto's verplaatsen...", ProgressPhase::move));

  Progress p;
  long long count = 0;
  long long tokens = 0;
  for (std::size_t i = 1; i <= total; ++i) {
    if (stop.stop_requested() || m_closing.load()) break;
    const json& item = items[i - 1];
    const std::string name = display_name(item, i);
    auto fail = [&](const std::string& error) {
      events.log(fmt::format("Fout bij verplaatsen {}: {}", name, error), "error");
      events.push("progress",
                  progress_payload(i, total, fmt::format("{}/{}", i, total), ProgressPhase::move));
    };
    if (!item.is_object()) {
      fail("ongeldig item");
      continue;
    }
    const std::string* src = text_field(item, "src_path");
    if (!src || src->empty()) {
      fail("bronpad ontbreekt");
      continue;
    }
    const std::string* category = text_field(item, "category");
    const std::string* new_name = text_field(item, "new_name");
    if (!category || !new_name || !is_plain_name(*category) || !is_plain_name(*new_name)) {
      fail("ongeldige naam");
      continue;
    }
    // Without the field, the parent of the photo's inbox folder, as the analysis computes it.
    const std::string* parent_field = text_field(item, "parent_folder");
    const std::string parent = parent_field ? *parent_field : path_dirname(path_dirname(*src));
    const std::string* filename_field = text_field(item, "filename");
    const std::string filename =
        filename_field && !filename_field->empty() ? *filename_field : path_basename(*src);

    std::string target;
    try {
      const std::string dest_dir = m_deps.compute_dest_dir(parent, *category, *src);
      if (dest_dir.empty()) {
        fail("geen doelmap");
        continue;
      }
      if (auto made = make_dirs(ops, dest_dir); !made) {
        fail(made.error());
        continue;
      }
      target = path_join(dest_dir, *new_name);
      if (auto moved = move_file(ops, *src, target); !moved) {
        fail(moved.error());
        continue;
      }
    } catch (const std::exception& e) {
      fail(e.what());
      continue;
    }

    json entry = json::object();
    entry["original"] = *src;
    entry["new"] = target;
    p.journal.push_back(std::move(entry));
    p.moved_names.insert(filename);
    ++p.unflushed;
    ++count;
    if (__builtin_add_overflow(tokens, tokens_of(item), &tokens))
      tokens = std::numeric_limits<long long>::max();
    events.log(fmt::format("Verplaatst: {} \u2192 {}/{}", name, *category, *new_name), "accent");
    events.push("progress", progress_payload(i, total, fmt::format("{}/{} verplaatst", i, total),
                                             ProgressPhase::move));

    if (!p.flushed_once || p.unflushed >= m_deps.journal_every ||
        std::chrono::steady_clock::now() - p.last_flush >= m_deps.journal_interval)
      flush(p);
  }
  flush(p);

  if (m_deps.set_stats) m_deps.set_stats(count, tokens);
  if (count > 0)
    events.log(
        fmt::format("Klaar! {} foto's verwerkt, {} tokens gebruikt.", count, format_int_nl(tokens)),
        "success");
}

void Filing::undo() {
  EventHub& events = *m_deps.events;
  FileOps& ops = *m_deps.ops;
  auto data = read_json_file(m_deps.undo_path);
  if (!data) {
    events.log("Kan undo-gegevens niet lezen: " + data.error().message, "error");
    return;
  }
  const json entries = data->is_array() ? *data : json::array();
  long long restored = 0;
  std::set<std::string> names;
  std::size_t next = 0;
  for (; next < entries.size(); ++next) {
    if (m_closing.load()) break;
    const json& entry = entries[next];
    if (!entry.is_object()) continue;
    const std::string* original = text_field(entry, "original");
    const std::string* moved = text_field(entry, "new");
    if (!original || !moved || original->empty() || moved->empty()) continue;
    auto back = make_dirs(ops, path_dirname(*original));
    if (back) back = move_file(ops, *moved, *original);
    if (!back) {
      events.log(fmt::format("Fout bij terugzetten {}: {}", *moved, back.error()), "error");
      continue;
    }
    ++restored;
    names.insert(path_basename(*original));
    events.log(fmt::format("Teruggeplaatst: {} \u2192 {}", *moved, *original), "accent");
  }

  if (restored > 0) {
    auto registered = m_deps.load_processed();
    for (const auto& n : names) registered.erase(n);
    m_deps.save_processed(registered);
  }
  if (next < entries.size()) {
    // Closing in the middle: the entries not yet tried stay undoable.
    _save_undo_data(json(entries.begin() + static_cast<std::ptrdiff_t>(next), entries.end()));
  } else {
    (void)remove_file(ops, m_deps.undo_path);
  }
  events.log(fmt::format("Ongedaan gemaakt: {} bestand(en) teruggeplaatst.", restored), "success");
}

void Filing::close(std::chrono::milliseconds limit) {
  m_closing.store(true);
  m_turns.wait_idle(std::chrono::steady_clock::now() + limit);
}

}  // namespace mirelune
