#pragma once
// One photo to a category of the user's list and a creative name: prompt, service call,
// answer reading, category resolution.
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace mirelune {

class AccountService;
class ImagePreparer;

struct ClassificationResult {
  std::string category;       // always an entry of the list, spelled as there
  std::string creative_name;  // as read from the answer
  json tokens_used = 0;       // the answer's value unchanged; 0 when absent
};

// What the analysis run calls per photo; tests inject their own.
using ClassifyFn = std::function<std::expected<ClassificationResult, std::string>(
    const std::string& path, const std::vector<std::string>& categories)>;

class Classifier {
 public:
  // account null: the account client is unavailable, every classification fails.
  // access_token is read at the moment of each request ("" when signed out).
  Classifier(const ImagePreparer* imaging, AccountService* account,
             std::function<std::string()> access_token);
  std::expected<ClassificationResult, std::string> classify(
      const std::string& path, const std::vector<std::string>& categories) const;
  ClassifyFn as_function() const;

 private:
  struct ServiceOutput {
    std::string output;
    json tokens_used;
  };
  // One request with the upload image and the prompt; the answer's output text and tokens.
  std::expected<ServiceOutput, std::string> _ask_ai_vision(const std::string& path,
                                                           const std::string& prompt) const;

  const ImagePreparer* m_imaging;
  AccountService* m_account;
  std::function<std::string()> m_access_token;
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

// rename_selection: one classification per item, in order. An entry is the item with its
// category and new_name replaced, or the item unchanged on any failure.
json rename_items(const json& items, const ClassifyFn& classify,
                  const std::function<std::vector<std::string>()>& categories);

}  // namespace mirelune
