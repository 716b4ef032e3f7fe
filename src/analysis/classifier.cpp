#include "analysis/classifier.hpp"

#include <exception>
#include <utility>

#include "analysis/answer_patterns.hpp"
#include "analysis/confidence.hpp"
#include "auth/account_service.hpp"
#include "auth/call_failure.hpp"
#include "common/text.hpp"
#include "imaging/image_preparer.hpp"

namespace mirelune {

namespace {

constexpr const char* kFailed = "Classificatie mislukt: ";
// A real answer is one short line; anything this long is not one, and reading it as a name
// would only make an unusable file name.
constexpr std::size_t kMaxOutputBytes = std::size_t{16} * 1024;

// White space first, then any mix of single and double quotes; white space inside the quotes
// stays.
std::string trim_value(const std::string& text) {
  const std::string t = trim_unicode(text);
  const auto start = t.find_first_not_of("'\"");
  if (start == std::string::npos) return "";
  return t.substr(start, t.find_last_not_of("'\"") - start + 1);
}

// Failure codes of the function that the person can act on, in their words. Any other code is
// shown as the function sent it, with its detail.
struct KnownReason {
  std::string_view reason;
  const char* text;
  FailureCause cause;
};
constexpr KnownReason kKnownReasons[] = {
    // The photo reached the recogniser but is no image (a damaged file, or another kind of
    // file under a photo's name): the photo is at fault, not the service.
    {"unreadable_image", "geen leesbare foto", FailureCause::unreadable},
};

const KnownReason* known_reason(const json& answer) {
  const std::string* reason = text_member(answer, "reason");
  if (!reason) return nullptr;
  for (const KnownReason& known : kKnownReasons)
    if (known.reason == *reason) return &known;
  return nullptr;
}

// The answer's Dutch text; its reason is a code for programs and shows only when nothing
// else says what happened.
std::string failure_message(const json& answer) {
  const std::string reason = text_or_empty(answer, "reason");
  const std::string error = text_or_empty(answer, "error");
  if (!error.empty()) return kFailed + error;
  return kFailed + std::string("onbekende fout") + (reason.empty() ? "" : " (" + reason + ")");
}

// Why the call itself failed, as the account client named it.
std::optional<CallFailure> call_failure_of(const json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("cause");
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  return call_failure_named(it->get_ref<const std::string&>());
}

// The run's reading of that cause.
std::optional<FailureCause> call_cause(const json& answer) {
  auto cause = call_failure_of(answer);
  if (!cause) return std::nullopt;
  switch (*cause) {
    case CallFailure::cancelled:
      return FailureCause::cancelled;
    case CallFailure::timed_out:
      return FailureCause::timed_out;
    // A connection cut off mid-answer is most often a server that has just gone away.
    case CallFailure::unknown_host:
    case CallFailure::unknown_proxy:
    case CallFailure::unreachable:
    case CallFailure::refused:
    case CallFailure::broken:
      return FailureCause::unreachable;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string failure_cause_text(FailureCause cause, std::size_t photos) {
  switch (cause) {
    case FailureCause::unreachable:
      return "de server is niet bereikbaar. Controleer de internetverbinding en probeer het "
             "opnieuw.";
    case FailureCause::unreachable_here:
      return "de server op deze computer is niet bereikbaar; waarschijnlijk is hij gestopt. "
             "Start hem opnieuw en probeer het nog eens.";
    case FailureCause::timed_out:
      return "de server antwoordde niet op tijd. Probeer het later opnieuw.";
    case FailureCause::cancelled:
      return "geannuleerd.";
    case FailureCause::no_account:
      return "er is geen accountdienst ingesteld, dus er kan niets naar de server.";
    case FailureCause::signed_out:
      return "je bent niet ingelogd. Log opnieuw in en probeer het nog eens.";
    case FailureCause::unreadable:
      return photos == 1 ? "de foto kon niet worden gelezen."
                         : "de foto's konden niet worden gelezen.";
    case FailureCause::other:
      break;
  }
  return "de redenen staan hierboven per foto.";
}

std::string failure_reason(const ClassifyError& error) {
  switch (error.cause) {
    case FailureCause::unreachable:
    case FailureCause::unreachable_here:
    case FailureCause::timed_out:
    case FailureCause::no_account:
    case FailureCause::signed_out:
      return failure_cause_text(error.cause);
    case FailureCause::unreadable:
    case FailureCause::cancelled:
    case FailureCause::other:
      break;
  }
  return sanitize_utf8(error.message);
}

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
  // Labelled values anywhere in the output, in either order.
  if (auto category = search_category_label(output))
    if (auto name = search_name_label(output)) return {trim_value(*category), trim_value(*name)};
  // "category: name" on the trimmed output.
  std::string trimmed = trim_unicode(output);
  if (auto pair = match_label_pair(trimmed))
    return {trim_value(pair->label), trim_value(pair->value)};
  // Free text: the whole output is the name.
  for (char& c : trimmed)
    if (c == ' ') c = '_';
  return {categories.front(), trimmed.empty() ? "Foto" : trimmed};
}

std::string resolve_category(const std::string& category_answer,
                             const std::vector<std::string>& categories) {
  const std::string answer = to_lower_unicode(category_answer);
  std::vector<std::string> lowered;
  lowered.reserve(categories.size());
  for (const auto& c : categories) lowered.push_back(to_lower_unicode(c));
  for (std::size_t i = 0; i < categories.size(); ++i)
    if (lowered[i] == answer) return categories[i];
  // List order decides between several contained names, not their length. A byte search is a
  // character search here: UTF-8 never matches in the middle of a character.
  for (std::size_t i = 0; i < categories.size(); ++i)
    if (answer.find(lowered[i]) != std::string::npos) return categories[i];
  return categories.front();
}

Classifier::Classifier(const ImagePreparer& imaging, AccountService* account,
                       std::function<std::string()> access_token,
                       std::function<std::string(const std::string&)> renewed_token)
    : m_imaging(imaging),
      m_account(account),
      m_access_token(std::move(access_token)),
      m_renewed_token(std::move(renewed_token)) {}

std::expected<UploadImage, std::string> Classifier::prepare(const std::string& path) const {
  // Without the account client no request is made, so there is nothing to prepare for.
  if (!m_account) return UploadImage{};
  return m_imaging.compress_image(path);
}

std::expected<Classifier::ServiceOutput, ClassifyError> Classifier::_ask_ai_vision(
    std::expected<UploadImage, std::string> image, const std::string& prompt,
    const AbandonFn& abandon) const {
  if (!m_account)
    return std::unexpected(ClassifyError(
        std::string(kFailed) + "geen verbinding met de accountdienst", FailureCause::no_account));
  if (!image) return std::unexpected(ClassifyError(image.error(), FailureCause::unreadable));
  std::string token = m_access_token ? m_access_token() : std::string();

  json answer;
  try {
    answer = m_account->classify_photo(image->bytes, image->media_type, prompt, token, abandon);
    // An access token that expired on the way is renewed and the photo asked once more; a
    // second refusal stands. Without a renewed token the user has to sign in again.
    if (m_renewed_token && !token.empty() && call_failure_of(answer) == CallFailure::unauthorized) {
      token = m_renewed_token(token);
      if (!token.empty())
        answer = m_account->classify_photo(image->bytes, image->media_type, prompt, token, abandon);
    }
  } catch (const std::exception& e) {
    return std::unexpected(kFailed + std::string(e.what()));
  }
  if (!answer.is_object())
    return std::unexpected(std::string(kFailed) + "onverwacht antwoord van de classificatiedienst");
  if (auto ok = answer.find("ok"); ok == answer.end() || !ok->is_boolean() || !ok->get<bool>()) {
    if (const KnownReason* known = known_reason(answer))
      return std::unexpected(ClassifyError(known->text, known->cause));
    FailureCause cause = call_cause(answer).value_or(FailureCause::other);
    if (cause == FailureCause::unreachable && m_account->backend_on_this_machine())
      cause = FailureCause::unreachable_here;
    if (cause == FailureCause::other && token.empty()) cause = FailureCause::signed_out;
    return std::unexpected(ClassifyError(failure_message(answer), cause));
  }

  ServiceOutput result{"", 0, read_confidence(answer)};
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

std::expected<ClassificationResult, ClassifyError> Classifier::classify(
    const std::string& path, const std::vector<std::string>& categories) const {
  // Without a category there is no result to form, so no request is spent on it.
  if (categories.empty()) return std::unexpected(std::string(kFailed) + "er zijn geen categorieën");
  return send(prepare(path), categories, nullptr);
}

std::expected<ClassificationResult, ClassifyError> Classifier::send(
    std::expected<UploadImage, std::string> image, const std::vector<std::string>& categories,
    const AbandonFn& abandon) const {
  if (categories.empty()) return std::unexpected(std::string(kFailed) + "er zijn geen categorieën");
  auto answer = _ask_ai_vision(std::move(image), prompt_text(categories), abandon);
  if (!answer) return std::unexpected(answer.error());
  AnswerReading reading = read_answer(answer->output, categories);
  return ClassificationResult{resolve_category(reading.category_answer, categories),
                              std::move(reading.creative_name), std::move(answer->tokens_used),
                              answer->confidence};
}

ClassifyStages Classifier::stages() const {
  return {[self = *this](const std::string& path) { return self.prepare(path); },
          [self = *this](std::expected<UploadImage, std::string> image,
                         const std::vector<std::string>& categories, const AbandonFn& abandon) {
            return self.send(std::move(image), categories, abandon);
          }};
}

ClassifyFn Classifier::as_function() const {
  return [self = *this](const std::string& path, const std::vector<std::string>& categories) {
    return self.classify(path, categories);
  };
}

json rename_items(const json& items, const ClassifyFn& classify,
                  const std::function<std::vector<std::string>()>& categories,
                  std::optional<ItemNaming> naming) {
  json updated = json::array();
  if (!items.is_array()) return json{{"updated", updated}};
  std::vector<std::expected<ClassificationResult, ClassifyError>> results;
  results.reserve(items.size());
  for (const json& item : items) {
    auto src = item.is_object() ? item.find("src_path") : item.end();
    if (item.is_object() && src != item.end() && src->is_string()) {
      // The list as it is now: the user may have edited it since the last item.
      results.push_back(classify(src->get<std::string>(), categories()));
    } else {
      results.emplace_back(std::unexpected(ClassifyError("geen foto om opnieuw te vragen")));
    }
  }
  // An item whose re-ask failed keeps its name, so the others must not take it.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (results[i] || !items[i].is_object()) continue;
    if (auto it = items[i].find("new_name"); naming && it != items[i].end() && it->is_string())
      naming->taken.insert(it->get<std::string>());
  }
  // The page cannot tell a failure from an answer that happens to equal the old proposal (a
  // deterministic classifier gives the same answer every time), so failures are named here.
  json failed = json::array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    json entry = items[i];
    if (const auto& r = results[i]) {
      entry["category"] = r->category;
      mark_confidence(entry, r->confidence);
      if (naming) {
        std::string file_name =
            naming->name(items[i], r->category, r->creative_name, naming->taken);
        naming->taken.insert(file_name);
        entry["new_name"] = std::move(file_name);
      } else {
        entry["new_name"] = r->creative_name;
      }
    } else {
      // A cause the program knows reads better in its own words than as the service's code.
      failed.push_back({{"index", i}, {"error", failure_reason(r.error())}});
    }
    updated.push_back(std::move(entry));
  }
  json answer = {{"updated", std::move(updated)}};
  if (!failed.empty()) answer["failed"] = std::move(failed);
  return answer;
}

}  // namespace mirelune
