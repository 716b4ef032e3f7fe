#pragma once
// One photo to a category of the user's list and a creative name: prompt, service call,
// answer reading, category resolution.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "filing/taken_names.hpp"
#include "imaging/image_preparer.hpp"

namespace mirelune {

class AccountService;

struct ClassificationResult {
  std::string category;              // always an entry of the list, spelled as there
  std::string creative_name;         // as read from the answer
  json tokens_used = 0;              // the answer's value unchanged; 0 when absent
  std::optional<double> confidence;  // only when the service sent a usable figure
};

// What lies behind a failed classification: for the run's closing line and the review's
// counts, and a run of timed_out or unreachable in a row stops the run early.
// unreachable_here: no answer from a backend on this machine. cancelled: the run's own cancel
// ended the request.
enum class FailureCause {
  other,
  unreachable,
  unreachable_here,
  timed_out,
  no_account,
  signed_out,
  unreadable,
  cancelled
};

// The failure's message (Dutch, or the platform's text inside it) and its cause.
struct ClassifyError {
  std::string message;
  FailureCause cause = FailureCause::other;
  ClassifyError(std::string text, FailureCause why = FailureCause::other)
      : message(std::move(text)), cause(why) {}
  ClassifyError(const char* text) : message(text) {}
  friend bool operator==(const ClassifyError& e, std::string_view text) {
    return e.message == text;
  }
  friend std::ostream& operator<<(std::ostream& out, const ClassifyError& e) {
    return out << e.message;
  }
};

// A cause in Dutch, as the end of the line "Geen enkele foto kon worden geanalyseerd: ..." and
// as the review counts it. photos: how many the line is about, for the words that agree with
// it; 0 where it speaks of photos in general.
std::string failure_cause_text(FailureCause cause, std::size_t photos = 0);
// A failure's reason as the person is told it: a lost connection or sign-in in the program's
// own words (the detail of each photo's message adds nothing there), anything else as the
// failure's own message.
std::string failure_reason(const ClassifyError& error);

// What the analysis run calls per photo; tests inject their own.
using ClassifyFn = std::function<std::expected<ClassificationResult, ClassifyError>(
    const std::string& path, const std::vector<std::string>& categories)>;

// Asked while a request is under way; true ends it at once (FailureCause::cancelled).
using AbandonFn = std::function<bool()>;

// The two halves of one classification, so that a run can prepare upload images ahead of the
// requests: prepare reads and reduces the photo, send makes the request with its result.
struct ClassifyStages {
  std::function<std::expected<UploadImage, std::string>(const std::string& path)> prepare;
  std::function<std::expected<ClassificationResult, ClassifyError>(
      std::expected<UploadImage, std::string> image, const std::vector<std::string>& categories,
      const AbandonFn& abandon)>
      send;
  explicit operator bool() const { return prepare && send; }
};

class Classifier {
 public:
  // imaging prepares the upload (an unavailable one sends the file as it is). account null: the
  // account client is unavailable, every classification fails.
  // access_token is read at the moment of each request ("" when signed out). When the backend
  // refuses the token it sent, a request asks renewed_token once for one to try again with
  // ("" for none).
  Classifier(const ImagePreparer& imaging, AccountService* account,
             std::function<std::string()> access_token,
             std::function<std::string(const std::string& refused)> renewed_token = nullptr);
  std::expected<ClassificationResult, ClassifyError> classify(
      const std::string& path, const std::vector<std::string>& categories) const;
  ClassifyFn as_function() const;
  ClassifyStages stages() const;

 private:
  struct ServiceOutput {
    std::string output;
    json tokens_used;
    std::optional<double> confidence;
  };
  std::expected<UploadImage, std::string> prepare(const std::string& path) const;
  std::expected<ClassificationResult, ClassifyError> send(
      std::expected<UploadImage, std::string> image, const std::vector<std::string>& categories,
      const AbandonFn& abandon) const;
  // One request with the upload image and the prompt; the answer's output text and tokens.
  std::expected<ServiceOutput, ClassifyError> _ask_ai_vision(
      std::expected<UploadImage, std::string> image, const std::string& prompt,
      const AbandonFn& abandon) const;

  const ImagePreparer& m_imaging;
  AccountService* m_account;
  std::function<std::string()> m_access_token;
  std::function<std::string(const std::string&)> m_renewed_token;
};

std::string prompt_text(const std::vector<std::string>& categories);

// The category answer and the creative name read from the service's output text.
struct AnswerReading {
  std::string category_answer;
  std::string creative_name;
};
// categories must not be empty (its first entry is the fallback answer).
AnswerReading read_answer(const std::string& output, const std::vector<std::string>& categories);
// The entry of categories (not empty) that the answer names: equal, else contained, else the
// first; compared after full Unicode lower-casing.
std::string resolve_category(const std::string& category_answer,
                             const std::vector<std::string>& categories);

// Turns an item's new category and creative name into its final file name, avoiding the
// names held so far.
using NameItemFn =
    std::function<std::string(const json& item, const std::string& category,
                              const std::string& creative_name, const TakenNames& taken)>;

// rename_selection: one classification per item, in order. An entry is the item with its
// category and new_name replaced, or the item unchanged on any failure; then "failed" lists
// each failed item's index and Dutch reason (the field is absent when none failed). With
// `naming`, new_name is the final file name, unique against `taken` (the names of the review's
// other rows), the names the failed items keep, and the names given to the items before it;
// without, it is the creative name as read.
struct ItemNaming {
  NameItemFn name;
  TakenNames taken;
};
json rename_items(const json& items, const ClassifyFn& classify,
                  const std::function<std::vector<std::string>()>& categories,
                  std::optional<ItemNaming> naming = std::nullopt);

}  // namespace mirelune
