/*
 * Works out the folder and the file name under which a photo is to be filed; it returns text and
 * JSON and moves nothing. The folder comes from the category's custom location or from a base
 * folder plus the category, with a month folder below it if that option is on. The name is an
 * optional date, a stem and the extension, numbered until TakenNames reports it free in that
 * folder. TakenNames is only read while a name is sought, so a caller naming several photos must
 * insert each result before asking for the next. Items from the page are first matched to a listed
 * inbox folder when destinations are checked or dates renewed.
 */
#include "filing/naming.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/image_files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "imaging/image_preparer.hpp"
#include "library/library.hpp"
#include "platform/file_moves.hpp"
#include "platform/local_time.hpp"

namespace mirelune {

namespace {

// Plain ASCII ranges, so the result does not depend on the locale and each byte of a multi-byte
// UTF-8 character is refused: an accented letter disappears whole.
bool is_slug_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::tm local_now() {
  return local_time(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

}  // namespace

// Spaces become underscores, other characters outside the slug set vanish, and a run of
// underscores shrinks to one. " Zon & zee! " is trimmed, the & is dropped, the second space meets
// the underscore of the first, and the result is "Zon_zee".
std::string name_slugify(const std::string& text) {
  std::string slug;
  for (char c : trim_unicode(text)) {
    if (c == ' ') c = '_';
    if (!is_slug_char(c)) continue;
    if (c == '_' && !slug.empty() && slug.back() == '_') continue;
    slug.push_back(c);
  }
  const auto first = slug.find_first_not_of('_');
  // Nothing but underscores, or nothing at all, was left.
  if (first == std::string::npos) return "Foto";
  const auto last = slug.find_last_not_of('_');
  slug = slug.substr(first, last - first + 1);
  // No disk takes a name of more than 255 characters; this leaves room for the date in front and
  // the number, or the timestamp, and the extension behind.
  if (slug.size() > kMaxSlugLength) {
    slug.resize(kMaxSlugLength);
    // The cut can fall just behind an underscore. The slug starts with another character by now,
    // so the search always finds one and this never empties it.
    slug.erase(slug.find_last_not_of('_') + 1);
  }
  // "Nul.jpg" would open a device on Windows and fail on every run.
  if (is_reserved_device_name(slug)) slug += "_foto";
  return slug;
}

// The file system, library and imaging objects are not owned and must outlive the namer.
DestinationNamer::DestinationNamer(FileSystem& fs, const Library& library,
                                   const ImagePreparer* imaging, std::function<std::tm()> now)
    : m_fs(fs), m_library(library), m_imaging(imaging), m_now(now ? std::move(now) : local_now) {}

// Gives nothing when imaging is absent, when the photo has no date or when the value is shorter
// than the ten characters of "YYYY:MM:DD".
std::optional<ExifDateParts> DestinationNamer::_get_exif_date_parts(const std::string& path) const {
  if (m_imaging == nullptr || !m_imaging->available()) return std::nullopt;
  const auto value = m_imaging->exif_datetime(path, m_library.option_on("capture_date"));
  if (!value || value->size() < 10) return std::nullopt;
  const std::string head = value->substr(0, 10);
  // The value comes from the photo itself: it must not steer the name into another folder,
  // and it must stay valid text for the page.
  for (unsigned char c : head) {
    if (c < 0x20 || c == 0x7f || c >= 0x80 || c == '/' || c == '\\') return std::nullopt;
  }
  ExifDateParts parts;
  // "2024:05:17 10:30:00" gives date "20240517" and year_month "2024-05". The month is cut out by
  // position, the date by dropping the colons.
  for (char c : head) {
    if (c != ':') parts.date.push_back(c);
  }
  parts.year_month = head.substr(0, 4) + "-" + head.substr(5, 2);
  return parts;
}

std::string DestinationNamer::_compute_dest_dir(const std::string& parent_folder,
                                                const std::string& category,
                                                const std::string& src_path) const {
  std::string dest;
  // A custom location replaces the base folder and the category name together; the month folder
  // below still applies to it.
  if (auto custom = m_library.custom_location(category)) {
    dest = *custom;
  } else {
    // A setting that is no string or is empty counts as not set, and the category folder then goes
    // into parent_folder.
    const json output = m_library.setting("output_folder");
    const bool output_set = output.is_string() && !output.get_ref<const std::string&>().empty();
    dest = join_path(output_set ? output.get<std::string>() : parent_folder, category);
  }
  if (m_library.option_on("create_subfolders")) {
    // Category Zee with a photo of May 2024 ends in Zee, then 2024-05. A photo without a usable
    // date goes to Onbekende_datum instead, so it never lands between the month folders.
    const auto parts = _get_exif_date_parts(src_path);
    dest = join_path(dest, parts ? parts->year_month : std::string("Onbekende_datum"));
  }
  return dest;
}

// With the option off the photo is not opened at all.
std::string DestinationNamer::date_prefix(const std::string& src_path) const {
  if (m_library.option_on("add_exif_date")) {
    const auto parts = _get_exif_date_parts(src_path);
    if (parts && !parts->date.empty()) return parts->date + "_";
  }
  return {};
}

std::string DestinationNamer::_build_dest_filename(const std::string& src_path,
                                                   const std::string& name_slug,
                                                   const std::string& ext) const {
  return date_prefix(src_path) + name_slug + ext;
}

std::string DestinationNamer::_resolve_unique_dest_name(
    const std::string& src_path, const std::string& category, const std::string& creative_name,
    const std::string& ext, const std::string& parent_folder, const TakenNames& taken_names) const {
  return unique_name(src_path, _compute_dest_dir(parent_folder, category, src_path),
                     name_slugify(creative_name), ext, taken_names);
}

// Tries the plain name and then _1 to _5, six names in all: 20240517_Zon_zee.jpg,
// 20240517_Zon_zee_1.jpg and so on. After those it falls back to a timestamp. The name returned is
// not reserved here.
std::string DestinationNamer::unique_name(const std::string& src_path, const std::string& dest_dir,
                                          const std::string& stem, const std::string& ext,
                                          const TakenNames& taken_names) const {
  // The photo's date is read once, not for every number tried.
  const std::string dated = date_prefix(src_path);
  std::string candidate = dated + stem + ext;
  const auto taken = [&](const std::string& name) { return taken_names.taken(dest_dir, name); };
  int attempt = 0;
  while (taken(candidate)) {
    ++attempt;
    // The candidate is still the taken _5 name at this point, so the test on attempt below decides
    // whether it may be returned.
    if (attempt == 6) break;
    candidate = fmt::format("{}{}_{}{}", dated, stem, attempt, ext);
  }
  if (attempt < 6) return candidate;
  // Every photo named in the same second meets the same timestamp name, so it is tested like
  // the others and numbered on until it is free.
  const std::tm now = m_now();
  char stamp[64] = {};
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &now);
  // The photo's date is left out of this form: Zon_zee_20250301_142233.jpg, and with number 2
  // Zon_zee_20250301_142233_2.jpg.
  const std::string stamped = stem + "_" + stamp;
  candidate = stamped + ext;
  if (!taken(candidate)) return candidate;
  return taken_names.first_free(dest_dir, candidate, 2,
                                [&](int n) { return fmt::format("{}_{}{}", stamped, n, ext); });
}

std::expected<std::string, std::string> DestinationNamer::destination_folder(
    const std::string& parent_folder, const std::string& category,
    const std::string& src_path) const {
  // With a custom location the category never becomes part of the path, so its spelling does not
  // matter then. The category is made valid UTF-8 before it is quoted in the reason.
  if (!is_plain_name(category) && !m_library.custom_location(category))
    return std::unexpected(fmt::format(
        "de categorie \"{}\" kan geen mapnaam zijn; kies een eigen map voor deze categorie of "
        "geef de foto een andere categorie",
        sanitize_utf8(category)));
  return _compute_dest_dir(parent_folder, category, src_path);
}

namespace {

// The fields a move uses, with the same fallbacks as the move batch.
struct ItemPlace {
  // Empty when the item has no src_path.
  std::string src;
  std::string filename;
  // The folder above the inbox, not the inbox itself: category folders are made beside the inbox
  // when no output folder is set.
  std::string parent;
};

// The listed inbox folder that holds the item's photo as the analysis found it (src_path is
// that folder joined with filename), or null: the page cannot have the program look anywhere
// else.
const std::string* inbox_of(const std::vector<std::string>& inboxes, const json& item) {
  const auto* src = text_member(item, "src_path");
  const auto* filename = text_member(item, "filename");
  // Both fields are required, so after a non-null answer callers may read src_path without testing
  // it again.
  if (!src || !filename) return nullptr;
  const auto found = std::ranges::find_if(
      inboxes, [&](const std::string& f) { return join_path(f, *filename) == *src; });
  // Points into the caller's vector, which must stay alive and unchanged while the answer is used.
  return found == inboxes.end() ? nullptr : &*found;
}

ItemPlace place_of(const json& item) {
  ItemPlace p;
  if (const auto* src = text_member(item, "src_path")) p.src = *src;
  const auto* filename = text_member(item, "filename");
  const std::string inbox = parent_folder(p.src);
  // Without a filename, /foto/inbox/a.jpg gives inbox /foto/inbox and from there a.jpg. The length
  // test matters because substr throws when it starts past the end of the text.
  p.filename = filename && !filename->empty() ? *filename
               : p.src.size() > inbox.size()  ? p.src.substr(inbox.size() + 1)
                                              : p.src;
  const auto* parent = text_member(item, "parent_folder");
  // An empty parent_folder in the item is kept as given, unlike an empty filename; only a missing
  // one is derived from the path.
  p.parent = parent ? *parent : parent_folder(inbox);
  return p;
}

}  // namespace

// The extension is put in lower case, so IMG_1.JPG gets a name ending in .jpg.
std::string DestinationNamer::name_review_item(const json& item, const std::string& category,
                                               const std::string& creative_name,
                                               const TakenNames& taken_names) const {
  const ItemPlace p = place_of(item);
  const std::string ext = to_lower_ascii(file_extension(p.filename));
  return _resolve_unique_dest_name(p.src, category, creative_name, ext, p.parent, taken_names);
}

// Answers one result an item, in the same order, so the page can pair them by position. An item
// without a category or outside the listed inbox folders keeps a null dest_dir and gets no error.
json DestinationNamer::check_destinations(const json& items) const {
  json results = json::array();
  if (!items.is_array()) return results;
  // One copy serves all items, and the pointers from inbox_of point into it.
  const std::vector<std::string> inboxes = m_library.copy().inbox_folders;
  for (const json& item : items) {
    json result = json::object();
    result["dest_dir"] = nullptr;
    result["exists"] = false;
    const auto* category = text_member(item, "category");
    const auto* new_name = text_member(item, "new_name");
    const auto* src = text_member(item, "src_path");
    const std::string* inbox = inbox_of(inboxes, item);
    if (category && inbox) {
      // The parent is taken from the matched inbox folder and not from the item's own
      // parent_folder.
      auto dest = destination_folder(parent_folder(*inbox), *category, *src);
      if (dest) {
        // This has to come before dest is moved into the result below. A new_name that is not a
        // plain name is never looked up on disk and counts as not existing.
        result["exists"] =
            new_name && is_plain_name(*new_name) && path_exists(m_fs, join_path(*dest, *new_name));
        result["dest_dir"] = std::move(*dest);
      } else {
        result["error"] = dest.error();
      }
    }
    results.push_back(std::move(result));
  }
  return results;
}

// Works in two passes: the first sorts names into those that stay and those that change, the
// second gives the changed ones a free name. Naming them in one pass could hand out a name that a
// later item already has.
json DestinationNamer::redate_review_items(const json& items) const {
  json out = json::array();
  if (!items.is_array()) return out;
  const std::vector<std::string> inboxes = m_library.copy().inbox_folders;
  struct Change {
    std::size_t index;
    std::string src, dest_dir, base, ext;
  };
  std::vector<Change> changes;
  // The names that stay are held first, so a changed name never takes one of them.
  TakenNames taken(m_fs);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const json& item = items[i];
    // Each item is copied first, whatever happens next, so index i means the same photo in items
    // and in out.
    out.push_back(item);
    const auto* name = text_member(item, "new_name");
    if (!name) continue;
    const auto* category = text_member(item, "category");
    const std::string* inbox = inbox_of(inboxes, item);
    const std::string ext = to_lower_ascii(file_extension(text_or_empty(item, "filename")));
    // The photo is read only when all cheaper tests pass. The extension is in lower case and
    // ends_with is exact, so a name typed as Zee.JPG stays as it is.
    const auto date =
        category && inbox && !ext.empty() && name->size() > ext.size() && name->ends_with(ext)
            ? _get_exif_date_parts(*text_member(item, "src_path"))
            : std::nullopt;
    if (!date || date->date.empty()) {
      taken.insert(*name);
      continue;
    }
    std::string base = name->substr(0, name->size() - ext.size());
    const std::string prefix = date->date + "_";
    // A name that is only the date and an underscore keeps them, as nothing would be left
    // otherwise.
    if (base.size() > prefix.size() && base.starts_with(prefix)) base.erase(0, prefix.size());
    const std::string& src = *text_member(item, "src_path");
    // Builds the name the option now asks for and compares. With the option on, Zon_zee.jpg
    // becomes 20240517_Zon_zee.jpg and is a change; a name that already has the date is stripped,
    // rebuilt the same and stays. With the option off it is the dated name that changes.
    if (_build_dest_filename(src, base, ext) == *name) {
      taken.insert(*name);
      continue;
    }
    changes.push_back(
        {i, src, _compute_dest_dir(parent_folder(*inbox), *category, src), std::move(base), ext});
  }
  for (const Change& c : changes) {
    // The base goes in without name_slugify, so a typed name keeps its spaces and accents. An old
    // number is part of the base, so a clash on Zon_zee_1.jpg gives Zon_zee_1_1.jpg.
    std::string name = unique_name(c.src, c.dest_dir, c.base, c.ext, taken);
    // Held at once, or the next change could be given the same name.
    taken.insert(name);
    out[c.index]["new_name"] = std::move(name);
  }
  return out;
}

}  // namespace mirelune
