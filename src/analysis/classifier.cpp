#include "analysis/classifier.hpp"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <exception>
#include <memory>
#include <utility>

#include "analysis/image_preparer.hpp"
#include "auth/account_service.hpp"

namespace mirelune {

namespace {

constexpr const char* kFailed = "Classificatie mislukt: ";
// A real answer is one short line; anything this long is not one, and reading it as a name
// would only make an unusable file name.
constexpr std::size_t kMaxOutputBytes = 16 * 1024;

icu::UnicodeString to_unicode(const std::string& text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool is_white_space(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// White space by the Unicode definition, from both ends.
icu::UnicodeString trim_white_space(const icu::UnicodeString& text) {
  int32_t start = 0, end = text.length();
  while (start < end && is_white_space(text.char32At(start))) start = text.moveIndex32(start, 1);
  while (end > start) {
    const int32_t prev = text.moveIndex32(end, -1);
    if (!is_white_space(text.char32At(prev))) break;
    end = prev;
  }
  return icu::UnicodeString(text, start, end - start);
}

// White space first, then any mix of single and double quotes; white space inside the quotes
// stays.
icu::UnicodeString trim_value(const icu::UnicodeString& text) {
  icu::UnicodeString t = trim_white_space(text);
  int32_t start = 0, end = t.length();
  auto quote = [](char16_t c) { return c == u'\'' || c == u'"'; };
  while (start < end && quote(t[start])) ++start;
  while (end > start && quote(t[end - 1])) --end;
  return icu::UnicodeString(t, start, end - start);
}

icu::UnicodeString lower(const std::string& text) {
  icu::UnicodeString u = to_unicode(text);
  u.toLower(icu::Locale::getRoot());  // full mapping: "İ" becomes "i̇"
  return u;
}

// White space is the Unicode White_Space property, spelled out rather than left to \s, which
// ICU has documented more narrowly ([\t\n\f\r\p{Z}]) than it matches. With UNIX_LINES only the
// line feed ends a line for "." and "$" (a carriage return or U+2028 is an ordinary character).
#define WS "\\p{White_Space}"
const char16_t* const kCategoryPattern = u"Categorie:" WS "*([^|\\n]+)";
const char16_t* const kNamePattern = u"Naam:" WS "*(.+?)(?:" WS "*\\||" WS "*$)";
const char16_t* const kPairPattern = u"^([^:]+):" WS "*(.+)$";
#undef WS

const icu::RegexPattern& compiled(const char16_t* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse{};
  auto* p =
      icu::RegexPattern::compile(icu::UnicodeString(pattern), UREGEX_UNIX_LINES, parse, status);
  if (U_FAILURE(status) || !p) std::terminate();  // a fault in the literal above
  return *p;
}

// Patterns are immutable once compiled and shared by all threads; each search has its own
// matcher.
const icu::RegexPattern& category_pattern() {
  static const icu::RegexPattern& p = compiled(kCategoryPattern);
  return p;
}
const icu::RegexPattern& name_pattern() {
  static const icu::RegexPattern& p = compiled(kNamePattern);
  return p;
}
const icu::RegexPattern& pair_pattern() {
  static const icu::RegexPattern& p = compiled(kPairPattern);
  return p;
}

// Group 1 (and 2) of the leftmost match; anchored=true matches at the start only.
bool search(const icu::RegexPattern& pattern, const icu::UnicodeString& text, bool anchored,
            icu::UnicodeString* g1, icu::UnicodeString* g2 = nullptr) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(text, status));
  if (U_FAILURE(status)) return false;
  const bool found = anchored ? m->lookingAt(status) : m->find(status);
  if (U_FAILURE(status) || !found) return false;
  *g1 = m->group(1, status);
  if (g2) *g2 = m->group(2, status);
  return U_SUCCESS(status);
}

std::string failure_message(const json& answer) {
  std::string reason = "onbekende fout";
  if (auto it = answer.find("reason");
      it != answer.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    reason = it->get<std::string>();
  std::string message = kFailed + reason;
  if (auto it = answer.find("error");
      it != answer.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    message += " (" + it->get<std::string>() + ")";
  return message;
}

}  // namespace

std::string prompt_text(const std::vector<std::string>& categories) {
  std::string list;
  for (std::size_t i = 0; i < categories.size(); ++i) {
    if (i) list += ", ";
    list += categories[i];
  }
  return "Kies de beste categorie uit deze lijst: [" + list +
         "].\n"
         "Bedenk een Nederlandse bestandsnaam van maximaal 5-6 woorden die beschrijft WAT er op "
         "de foto te zien is, alsof je de foto aan iemand beschrijft. Gebruik woorden die het "
         "onderwerp en de situatie benoemen. Geen losse stijl- of sfeerwoorden zoals "
         "'minimalistisch', 'breedbeeld', 'rustig' of 'sfeervol'. Verbind de woorden met "
         "underscores. Altijd in het Nederlands.\n"
         "Voorbeelden: eenzame_windmolen_in_de_winter, kinderen_spelen_op_het_strand.\n"
         "Geef de response ALLEEN in dit formaat: Categorie: X | Naam: Y";
}

AnswerReading read_answer(const std::string& output, const std::vector<std::string>& categories) {
  const icu::UnicodeString text = to_unicode(output);
  icu::UnicodeString category, name;
  // Labelled values anywhere in the output, in either order.
  if (search(category_pattern(), text, false, &category) &&
      search(name_pattern(), text, false, &name))
    return {to_utf8(trim_value(category)), to_utf8(trim_value(name))};
  // "category: name" on the trimmed output.
  const icu::UnicodeString trimmed = trim_white_space(text);
  if (search(pair_pattern(), trimmed, true, &category, &name))
    return {to_utf8(trim_value(category)), to_utf8(trim_value(name))};
  // Free text: the whole output is the name.
  icu::UnicodeString free_name = trimmed;
  free_name.findAndReplace(u" ", u"_");
  std::string creative = to_utf8(free_name);
  return {categories.front(), creative.empty() ? "Foto" : creative};
}

std::string resolve_category(const std::string& category_answer,
                             const std::vector<std::string>& categories) {
  const icu::UnicodeString answer = lower(category_answer);
  std::vector<icu::UnicodeString> lowered;
  lowered.reserve(categories.size());
  for (const auto& c : categories) lowered.push_back(lower(c));
  for (std::size_t i = 0; i < categories.size(); ++i)
    if (lowered[i] == answer) return categories[i];
  // List order decides between several contained names, not their length.
  for (std::size_t i = 0; i < categories.size(); ++i)
    if (answer.indexOf(lowered[i]) >= 0) return categories[i];
  return categories.front();
}

Classifier::Classifier(const ImagePreparer* imaging, AccountService* account,
                       std::function<std::string()> access_token)
    : m_imaging(imaging), m_account(account), m_access_token(std::move(access_token)) {}

std::expected<Classifier::ServiceOutput, std::string> Classifier::_ask_ai_vision(
    const std::string& path, const std::string& prompt) const {
  if (!m_account)
    return std::unexpected(std::string(kFailed) + "geen verbinding met de accountdienst");
  static const ImagePreparer no_imaging(false);
  const ImagePreparer& imaging = m_imaging ? *m_imaging : no_imaging;
  auto image = imaging.compress_image(path);
  if (!image) return std::unexpected(image.error());
  const std::string token = m_access_token ? m_access_token() : std::string();

  json answer;
  try {
    answer = m_account->classify_photo(image->bytes, image->media_type, prompt, token);
  } catch (const std::exception& e) {
    return std::unexpected(kFailed + std::string(e.what()));
  }
  if (!answer.is_object())
    return std::unexpected(std::string(kFailed) + "onverwacht antwoord van de classificatiedienst");
  if (auto ok = answer.find("ok"); ok == answer.end() || !ok->is_boolean() || !ok->get<bool>())
    return std::unexpected(failure_message(answer));

  ServiceOutput result{"", 0};
  if (auto it = answer.find("output"); it != answer.end()) {
    if (!it->is_string())
      return std::unexpected(std::string(kFailed) + "het antwoord bevat geen tekst");
    result.output = it->get<std::string>();
    if (result.output.size() > kMaxOutputBytes)
      return std::unexpected(std::string(kFailed) + "het antwoord is onbruikbaar lang");
  }
  if (auto it = answer.find("tokens_used"); it != answer.end()) result.tokens_used = *it;
  return result;
}

std::expected<ClassificationResult, std::string> Classifier::classify(
    const std::string& path, const std::vector<std::string>& categories) const {
  // Without a category there is no result to form, so no request is spent on it.
  if (categories.empty()) return std::unexpected(std::string(kFailed) + "er zijn geen categorieën");
  auto answer = _ask_ai_vision(path, prompt_text(categories));
  if (!answer) return std::unexpected(answer.error());
  AnswerReading reading = read_answer(answer->output, categories);
  return ClassificationResult{resolve_category(reading.category_answer, categories),
                              std::move(reading.creative_name), std::move(answer->tokens_used)};
}

ClassifyFn Classifier::as_function() const {
  return [self = *this](const std::string& path, const std::vector<std::string>& categories) {
    return self.classify(path, categories);
  };
}

json rename_items(const json& items, const ClassifyFn& classify,
                  const std::function<std::vector<std::string>()>& categories) {
  json updated = json::array();
  if (!items.is_array()) return json{{"updated", updated}};
  for (const json& item : items) {
    json entry = item;
    auto src = item.is_object() ? item.find("src_path") : item.end();
    if (item.is_object() && src != item.end() && src->is_string()) {
      // The list as it is now: the user may have edited it since the last item.
      auto result = classify(src->get<std::string>(), categories());
      if (result) {
        entry["category"] = result->category;
        entry["new_name"] = result->creative_name;
      }
    }
    updated.push_back(std::move(entry));
  }
  return json{{"updated", updated}};
}

}  // namespace mirelune
