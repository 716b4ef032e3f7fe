/*
 * Registers the page method that shows a folder in the desktop's file manager. The handler turns a
 * kind and an optional name into candidate paths taken from the library, picks the first that
 * exists as a folder and passes it to the opener. A request that cannot be met ends in a Refusal;
 * success answers with the path that was opened. The handler captures this, so the area has to
 * outlive the calls made through the method table.
 */
#include "shell/desktop_area.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "common/paths.hpp"
#include "common/system_error_text.hpp"
#include "library/library.hpp"
#include "platform/file_system.hpp"
#include "platform/folder_opener.hpp"
#include "shell/method_table.hpp"
#include "shell/state_snapshot.hpp"

namespace mirelune {
namespace {

// A failed status query counts as no, so an unreachable path is passed over just like a path of
// another type.
bool is_kind(FileSystem& fs, const std::string& path, FileType kind) {
  FileStatus st;
  return fs.status(path, true, st) == FileError::none && st.type == kind;
}

}  // namespace

DesktopArea::DesktopArea(MethodTable& methods, FileSystem& fs, const Library& library,
                         std::shared_ptr<FolderOpener> opener)
    : m_fs(fs), m_library(library), m_opener(std::move(opener)) {
  // Only folders the program itself names can be opened: an inbox folder of the list, the
  // folder of a category, or the place where category folders are made.
  methods.add("open_folder",
              [this](const std::string& kind, const std::optional<std::string>& folder) -> json {
                const std::string name = folder.value_or("");
                // One copy serves the whole request, so the membership checks and the paths built
                // from them agree.
                const LibraryCopy lib = m_library.copy();
                std::vector<std::string> candidates;
                if (kind == "inbox") {
                  // The match is exact: with /a/in listed, /a/in/ is refused.
                  if (std::ranges::find(lib.inbox_folders, name) == lib.inbox_folders.end())
                    throw Refusal("Deze map staat niet in de lijst met inbox-mappen.");
                  candidates.push_back(name);
                } else if (kind == "category") {
                  if (std::ranges::find(lib.categories, name) == lib.categories.end())
                    throw Refusal(fmt::format("De categorie \"{}\" bestaat niet.", name));
                  candidates = category_folders(lib, name);
                } else if (kind == "destination") {
                  const std::string output = text_or_empty(lib.settings, "output_folder");
                  if (!output.empty()) {
                    candidates.push_back(output);
                  } else {
                    // Inboxes whose parents come out as /a, /a and /b give the candidates /a and
                    // /b, in list order.
                    for (const auto& inbox : lib.inbox_folders) {
                      std::string parent = parent_folder(inbox);
                      if (std::ranges::find(candidates, parent) == candidates.end())
                        candidates.push_back(parent);
                    }
                  }
                } else {
                  throw Refusal(fmt::format("Onbekend soort map: \"{}\".", kind));
                }
                // Order decides here: the first existing folder wins, and an empty list ends in
                // the refusal below.
                auto found = std::ranges::find_if(candidates, [&](const std::string& folder) {
                  return is_kind(m_fs, folder, FileType::folder);
                });
                if (found == candidates.end()) {
                  throw Refusal(kind == "category"
                                    ? "Deze map bestaat nog niet: er is nog geen foto in gezet."
                                    : "Deze map bestaat niet (meer).");
                }
                if (!m_opener) throw Refusal("Er is geen bestandsbeheerder beschikbaar.");
                if (auto opened = m_opener->open(*found); !opened)
                  throw Refusal("De bestandsbeheerder kon niet worden gestart: " +
                                opener_error_text(opened.error()));
                return json(*found);
              });
}

}  // namespace mirelune
