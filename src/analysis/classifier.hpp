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
  const ImagePreparer* m_imaging;
  AccountService* m_account;
  std::function<std::string()> m_access_token;
};

std::string prompt_text(const std::vector<std::string>& categories);

}  // namespace mirelune
