#pragma once
// The state the page shows: the library with its folder and category counts, the sign-in and
// the last batch's figures. Answers every edit, so each snapshot lists each folder once.
#include <string>
#include <vector>

#include "common/json.hpp"

namespace mirelune {

class BatchFigures;
class FileSystem;
class Library;
class SignInRecords;
struct LibraryCopy;

// Where a category's photos are filed, once per distinct folder, in inbox-folder order.
std::vector<std::string> category_folders(const LibraryCopy& lib, const std::string& category);

class StateSnapshot {
 public:
  // The folders are counted on `fs`.
  StateSnapshot(FileSystem& fs, const Library& library, const SignInRecords& sign_in,
                const BatchFigures& figures, std::string undo_path)
      : m_fs(fs),
        m_library(library),
        m_sign_in(sign_in),
        m_figures(figures),
        m_undo_path(std::move(undo_path)) {}

  json build() const;

 private:
  // The photos in each inbox folder and each category, and the files each folder left out.
  void add_counts(const LibraryCopy& lib, json& state) const;
  // Who is signed in: whether a session is held, the address and the name (null when none).
  struct SignIn {
    bool configured = false;
    json email;
    json name;
  };
  SignIn sign_in() const;
  // Inbox folders that are gone (renamed, unmounted): a plain "0 foto's" would hide that.
  json missing_inbox_folders(const LibraryCopy& lib) const;

  FileSystem& m_fs;
  const Library& m_library;
  const SignInRecords& m_sign_in;
  const BatchFigures& m_figures;
  std::string m_undo_path;
};

}  // namespace mirelune
