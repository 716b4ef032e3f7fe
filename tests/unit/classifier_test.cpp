/*
 * Follows a photo from request to proposal: a prompt is formed from the category list, the image
 * goes with it to the account service, and the answer text is read into a category from the list
 * and a name. The text functions are tested directly with tables of cases. Classifier runs against
 * FakeAccount, which returns prepared answers and records what it was sent, so tests can check
 * both the result and the number of requests. Failures are checked by message and by cause. The
 * last tests run rename_items over whole lists, where a failing item must leave its neighbours
 * alone.
 */
#include "analysis/classifier.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <system_error>

#include "analysis/confidence.hpp"
#include "imaging/image_preparer.hpp"
#include "null_account.hpp"
#include "test_environment.hpp"

namespace mirelune {
namespace {

namespace fs = std::filesystem;

// The order matters to the tests: Familie comes first and is therefore what an unmatched answer
// falls back to, not Overig.
const std::vector<std::string> kDefault = {"Familie", "Vakantie", "Natuur", "Feest", "Overig"};

TEST(PromptText, FourLinesWithTheCategoriesAsGiven) {
  EXPECT_EQ(
      prompt_text(kDefault),
      "Kies de beste categorie uit deze lijst: [Familie, Vakantie, Natuur, Feest, Overig].\n"
      "Bedenk een Nederlandse bestandsnaam van maximaal 5-6 woorden die beschrijft WAT er op de "
      "foto te zien is, alsof je de foto aan iemand beschrijft. Gebruik woorden die het "
      "onderwerp en de situatie benoemen. Geen losse stijl- of sfeerwoorden zoals "
      "'minimalistisch', 'breedbeeld', 'rustig' of 'sfeervol'. Verbind de woorden met "
      "underscores. Altijd in het Nederlands.\n"
      "Voorbeelden: eenzame_windmolen_in_de_winter, kinderen_spelen_op_het_strand.\n"
      "Geef de response ALLEEN in dit formaat: Categorie: X | Naam: Y");
  // Inserted as they are: no quoting, no escaping.
  const std::string odd = prompt_text({"Eten & \"drinken\"", "Één"});
  // Only the first line depends on the categories, so the comparison stops at the first line feed.
  EXPECT_EQ(odd.substr(0, odd.find('\n')),
            "Kies de beste categorie uit deze lijst: [Eten & \"drinken\", Één].");
}

// The forms are tried from strict to loose. Labels are case-sensitive: "categorie: natuur | naam:
// bos" fails form 1, and form 2 then takes "categorie" as the category, which matches nothing and
// ends as Familie, while the rest becomes the name. Free text never yields a category, not even
// when it is exactly "Natuur".
TEST(ReadAnswer, EveryFormAndItsEdges) {
  struct Case {
    std::string output;
    // Familie here often means that no category was found, as it is the first in the list.
    std::string category;  // after resolution against the default list
    // White space is trimmed before the quotes are removed and not again afterwards, so spaces
    // inside the quotes stay. In form 3 the whole answer becomes the name, with spaces turned into
    // underscores: "Natuur: vogels\nmeer" gives "Natuur:_vogels\nmeer". An answer without any text
    // gives "Foto".
    std::string name;
  } cases[] = {
      // Form 1: both labels.
      {"Categorie: Natuur | Naam: zonsondergang_boven_zee", "Natuur", "zonsondergang_boven_zee"},
      {"Categorie: natuur | Naam: x", "Natuur", "x"},
      {"Categorie: natuurfoto's | Naam: x", "Natuur", "x"},
      {"Categorie: Dieren | Naam: hond_in_het_gras", "Familie", "hond_in_het_gras"},
      {"Categorie: \"Feest\" | Naam: taart", "Feest", "taart"},
      {"Categorie: 'Feest' | Naam: \"' taart met kaarsjes '\"", "Feest", " taart met kaarsjes "},
      {"Naam: bos_in_de_herfst | Categorie: Natuur", "Natuur", "bos_in_de_herfst"},
      {"Categorie: Natuur\nNaam: bos_in_de_herfst", "Natuur", "bos_in_de_herfst"},
      {"Hier is mijn antwoord. Categorie: Vakantie | Naam: strand | extra", "Vakantie", "strand"},
      {"Categorie:\nNatuur\nNaam:\nbos", "Natuur", "bos"},  // values on the next line
      {"Categorie: Natuur\r\nNaam: bos\r\n", "Natuur", "bos"},
      {"Categorie: Feest | Naam: taart\rfeest", "Feest", "taart\rfeest"},  // "." takes CR
      {"Categorie: Natuur | Naam: bos\u2028meer", "Natuur", "bos\u2028meer"},
      {"Categorie: Natuur | Naam: bos   \n\n", "Natuur", "bos"},
      {"Categorie: | Naam: x", "Familie", "x"},  // value is white space: trims to empty
      // White_Space, not ICU's narrower \s: VT and NEL run into the next line too.
      {"Categorie:\u000b\nNatuur | Naam:\u0085\nbos", "Natuur", "bos"},
      {"Categorie:\u00a0Natuur\u2003| Naam:\u3000bos\u0085", "Natuur", "bos"},
      // A name followed by a further line fails forms 1 and 2.
      {"Categorie: Natuur\nNaam: bos\nmooi weer", "Familie",
       "Categorie:_Natuur\nNaam:_bos\nmooi_weer"},
      // Form 2: "category: name".
      {"Natuur: vogels_bij_het_meer", "Natuur", "vogels_bij_het_meer"},
      {"categorie: natuur | naam: bos", "Familie", "natuur | naam: bos"},
      {"  \n Feest:   'verjaardag'  \n", "Feest", "verjaardag"},
      {"Vakan\ntie: strand", "Familie", "strand"},  // line feed in the first group is fine
      {"Categorie:\n| Naam: x", "Familie", "| Naam: x"},
      {"Natuur:\nvogels", "Natuur", "vogels"},
      {"Natuur: vogels\nmeer", "Familie", "Natuur:_vogels\nmeer"},
      // Form 3: free text.
      {"Natuur", "Familie", "Natuur"},
      {"kinderen spelen op het strand", "Familie", "kinderen_spelen_op_het_strand"},
      {"  twee\tspaties  ", "Familie", "twee\tspaties"},
      {"", "Familie", "Foto"},
      {" \n\t ", "Familie", "Foto"},
      {":", "Familie", ":"},
      // Outside the Basic Multilingual Plane, and bytes that are not UTF-8.
      {"Categorie: Natuur 🌲 | Naam: 🌲_bos_🦊", "Natuur", "🌲_bos_🦊"},
      {"Categorie: Natuur | Naam: a\xFF"
       "b\xE2\x82",
       "Natuur",
       "a\uFFFD"
       "b\uFFFD"},
      // As long as an answer may be: the engines walk it without running out of stack.
      {"Categorie: Natuur | Naam: " + std::string(16000, 'a'), "Natuur", std::string(16000, 'a')},
      {"Natuur " + std::string(16000, 'b'), "Familie", "Natuur_" + std::string(16000, 'b')},
  };
  for (const auto& c : cases) {
    // Cut to 80 bytes to keep the 16000-character cases out of the log. PrintToString makes
    // control characters and broken UTF-8 visible.
    SCOPED_TRACE(::testing::PrintToString(c.output.substr(0, 80)));
    AnswerReading r = read_answer(c.output, kDefault);
    // The reading holds the category as the service wrote it; only this step ties it to the list.
    EXPECT_EQ(resolve_category(r.category_answer, kDefault), c.category);
    EXPECT_EQ(r.creative_name, c.name);
  }
}

// The whole list is searched for an equal name before any containment is tried. Contained means
// that the category occurs in the answer: "Feestdagen" holds both Feest and Feestdag, and the one
// listed first wins, not the longer one. If neither search finds anything, the first category is
// used.
TEST(ResolveCategory, EqualThenContainedThenFirstInListOrder) {
  struct Case {
    std::vector<std::string> categories;
    std::string answer;
    std::string expected;
  } cases[] = {
      {kDefault, "Natuur", "Natuur"},
      {kDefault, "NATUUR", "Natuur"},
      {kDefault, "natuurfoto's", "Natuur"},
      {kDefault, "Dieren", "Familie"},
      {kDefault, "", "Familie"},
      {kDefault, "vakantie in de natuur", "Vakantie"},  // earliest in the list wins
      {{"Feest", "Feestdag"}, "Feestdagen", "Feest"},
      {{"Feestdag", "Feest"}, "Feestdagen", "Feestdag"},
      {{"Feest", "Feestdag"}, "feestdag", "Feestdag"},         // equal beats contained
      {{"Overig", "İstanbul"}, "i\u0307stanbul", "İstanbul"},  // full lower-casing
      {{"Overig", "İstanbul"}, "İSTANBUL", "İstanbul"},
      {{"Overig", "Straße"}, "STRASSE", "Overig"},  // lower-casing, not case folding
      {{"Overig", "ΟΔΟΣ"}, "οδος", "ΟΔΟΣ"},
      {{"Overig", "Été"}, "ÉTÉ", "Été"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(resolve_category(c.answer, c.categories), c.expected);
  }
}

// Stands in for the account service: records the arguments of the latest request and returns a
// prepared answer.
class FakeAccount : public testing::NullAccount {
 public:
  json classify_photo(std::string_view image_bytes, const std::string& media_type,
                      const std::string& prompt, const std::string& access_token,
                      const std::function<bool()>&) override {
    ++calls;
    // Copies the bytes, because the view need not stay valid after the call.
    last_image.assign(image_bytes);
    last_media_type = media_type;
    last_prompt = prompt;
    last_token = access_token;
    // calls has already been raised, so the first request gets index 0. With three answers,
    // requests 1 to 4 get 0, 1, 2 and 0.
    return answers.empty() ? answer : answers.at(std::size_t(calls - 1) % answers.size());
  }
  bool backend_on_this_machine() const override { return here; }

  bool here = false;
  json answer = json::object();
  // When not empty this takes precedence over answer. The call counter is not reset when a test
  // replaces the list, so a new list starts at index 0 for certain only if it has one entry.
  std::vector<json> answers;
  int calls = 0;
  std::string last_image, last_media_type, last_prompt, last_token;
};

class ClassifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's folder.
    dir = fs::temp_directory_path() /
          ("mirelune_classifier_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    photo = (dir / "foto.png").string();
    std::ofstream(photo, std::ios::binary) << "geen echte png";  // goes raw: no codec needed
  }
  void TearDown() override {
    // With an error code, remove_all reports a failed clean-up here instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A null argument selects the fixture's own account, so a test that needs a classifier without
  // an account has to construct one itself.
  Classifier classifier(AccountService* a = nullptr) {
    // The lambda captures the fixture and not the token's value, so a later change to token
    // reaches classifiers that already exist.
    return Classifier(imaging, a ? a : &account, [this] { return token; });
  }

  fs::path dir;
  std::string photo;
  std::string token = "tok-1";
  ImagePreparer imaging{mirelune::testing::disk(), false};
  FakeAccount account;
};

TEST_F(ClassifierTest, SendsUploadImagePromptAndCurrentTokenOnce) {
  account.answer = {
      {"ok", true}, {"output", "Categorie: Natuur | Naam: bos_in_de_herfst"}, {"tokens_used", 321}};
  Classifier c = classifier();
  token = "tok-2";  // read at the moment of the request
  auto r = c.classify(photo, kDefault);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->category, "Natuur");
  EXPECT_EQ(r->creative_name, "bos_in_de_herfst");
  EXPECT_EQ(r->tokens_used, 321);
  EXPECT_EQ(account.calls, 1);
  EXPECT_EQ(account.last_image, "geen echte png");
  // The file's content is not a PNG, so the media type cannot have been derived from the bytes.
  EXPECT_EQ(account.last_media_type, "image/png");
  EXPECT_EQ(account.last_prompt, prompt_text(kDefault));
  EXPECT_EQ(account.last_token, "tok-2");

  token = "";  // signed out
  // An empty token does not stop the request: it is sent with that token, and the service decides.
  ASSERT_TRUE(c.as_function()(photo, kDefault).has_value());
  EXPECT_EQ(account.last_token, "");
  EXPECT_EQ(account.calls, 2);
}

TEST_F(ClassifierTest, AnswersAndTheirOutcome) {
  // The answer must be an object whose ok is the boolean true; the string "true" counts as a
  // failure. A failure message uses the error text if there is one, and otherwise a general text
  // with the reason in brackets. An unreadable image is the exception: it gets a fixed sentence
  // without the usual prefix.
  struct Case {
    json answer;
    std::string error;  // empty: success
    std::string category = "", name = "";
    // Kept as json because the figure is passed on as it came: 12.5 stays a fraction and null
    // stays null. Only a missing member becomes 0.
    json tokens = 0;
  } cases[] = {
      {{{"ok", true}}, "", "Familie", "Foto", 0},
      {{{"ok", true}, {"output", "Feest: taart"}, {"tokens_used", 12.5}},
       "",
       "Feest",
       "taart",
       12.5},
      {{{"ok", true}, {"output", "x"}, {"tokens_used", nullptr}}, "", "Familie", "x", nullptr},
      {{{"ok", false}}, "Classificatie mislukt: onbekende fout"},
      {{{"ok", false}, {"reason", nullptr}, {"error", ""}},
       "Classificatie mislukt: onbekende fout"},
      // The reason is a code for programs: the text says what happened.
      {{{"ok", false}, {"reason", "network_error"}, {"error", "de server antwoordde niet op tijd"}},
       "Classificatie mislukt: de server antwoordde niet op tijd"},
      {{{"ok", false}, {"reason", "model_error"}, {"error", "het model gaf een leeg antwoord"}},
       "Classificatie mislukt: het model gaf een leeg antwoord"},
      {{{"ok", false}, {"reason", ""}, {"error", "HTTP 500"}}, "Classificatie mislukt: HTTP 500"},
      // Only the code says anything: it is kept, as a detail.
      {{{"ok", false}, {"reason", "rate_limited"}, {"error", 42}},
       "Classificatie mislukt: onbekende fout (rate_limited)"},
      {{{"output", "Categorie: Natuur | Naam: x"}}, "Classificatie mislukt: onbekende fout"},
      {{{"ok", "true"}, {"output", "x"}}, "Classificatie mislukt: onbekende fout"},
      {json::array({1, 2}),
       "Classificatie mislukt: onverwacht antwoord van de classificatiedienst"},
      {"ok", "Classificatie mislukt: onverwacht antwoord van de classificatiedienst"},
      {nullptr, "Classificatie mislukt: onverwacht antwoord van de classificatiedienst"},
      {{{"ok", true}, {"output", nullptr}}, "Classificatie mislukt: het antwoord bevat geen tekst"},
      {{{"ok", true}, {"output", 7}}, "Classificatie mislukt: het antwoord bevat geen tekst"},
      {{{"ok", true}, {"output", std::string(100000, 'a')}},
       "Classificatie mislukt: het antwoord is onbruikbaar lang"},
      // A code the person can act on is said in their words, whatever detail came with it.
      {{{"ok", false}, {"reason", "unreadable_image"}, {"error", "geen leesbare foto"}},
       "geen leesbare foto"},
      {{{"ok", false}, {"reason", "unreadable_image"}, {"error", "cannot decode"}},
       "geen leesbare foto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump().substr(0, 120));
    account.answer = c.answer;
    auto r = classifier().classify(photo, kDefault);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      // The error also carries a cause, but compares directly with its message text.
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->category, c.category);
    EXPECT_EQ(r->creative_name, c.name);
    EXPECT_EQ(r->tokens_used, c.tokens);
  }
}

// Only a figure from 0 to 1 is a confidence; whatever else the service sends counts as none,
// as from a vision model that sends none at all.
TEST_F(ClassifierTest, ConfidenceIsPassedOnOnlyAsAFigureFromZeroToOne) {
  // Both ends of the range are valid. The type counts as well as the value: the string "0.4" and
  // the boolean true are dropped, not converted.
  struct Case {
    json value;  // null: the member is left out
    std::optional<double> expected;
  } cases[] = {
      {0.42, 0.42},
      {0, 0.0},
      {1, 1.0},
      {nullptr, std::nullopt},
      {1.5, std::nullopt},
      {-0.1, std::nullopt},
      {"0.4", std::nullopt},
      {true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    account.answer = {{"ok", true}, {"output", "Natuur: bos"}, {"tokens_used", 0}};
    // The member is added only for a real value, so the null case tests an answer without a
    // confidence.
    if (!c.value.is_null()) account.answer["confidence"] = c.value;
    auto r = classifier().classify(photo, kDefault);
    ASSERT_TRUE(r.has_value()) << r.error();
    // A dropped confidence does not fail the photo; category and name are still delivered.
    EXPECT_EQ(r->confidence, c.expected);
  }
}

TEST_F(ClassifierTest, FailuresBeforeAnyRequest) {
  account.answer = {{"ok", true}, {"output", "Natuur: bos"}};
  auto missing = classifier().classify((dir / "weg.jpg").string(), kDefault);
  ASSERT_FALSE(missing.has_value());
  // A missing file keeps its own short message, without the prefix that the other failures here
  // carry.
  EXPECT_EQ(missing.error(), "niet gevonden");

  // With an empty list there is no first category to fall back to, so the photo is refused before
  // a request is made.
  auto no_categories = classifier().classify(photo, {});
  ASSERT_FALSE(no_categories.has_value());
  EXPECT_EQ(no_categories.error(), "Classificatie mislukt: er zijn geen categorieën");

  Classifier offline(imaging, nullptr, [] { return std::string("tok"); });
  auto no_account = offline.classify(photo, kDefault);
  ASSERT_FALSE(no_account.has_value());
  EXPECT_EQ(no_account.error(), "Classificatie mislukt: geen verbinding met de accountdienst");

  // The token source is the null argument here, while imaging and account are both given. The
  // request still goes out, with an empty token.
  Classifier no_imaging(imaging, &account, nullptr);  // imaging unavailable
  ASSERT_TRUE(no_imaging.classify(photo, kDefault).has_value());
  // This one request belongs to the classifier just above, which shows that the missing file and
  // the empty list sent nothing.
  EXPECT_EQ(account.calls, 1);
  EXPECT_EQ(account.last_token, "");
}

// The cause behind a failure, for the one line of a run in which every photo failed.
TEST_F(ClassifierTest, FailuresCarryTheirCause) {
  // Builds the answer for a call that failed on the way. Only cause differs between such answers,
  // so the mapping under test cannot lean on reason or error.
  auto call_failed = [](const char* cause) {
    return json{{"ok", false}, {"reason", "network_error"}, {"error", "…"}, {"cause", cause}};
  };
  const json unreachable = call_failed("refused");
  const json refused = call_failed("unauthorized");
  struct Case {
    json answer;
    std::string token;
    // A backend on this machine changes only the unreachable causes; a timeout stays a timeout. An
    // "unauthorized" answer means signed out when no token was sent, and other when one was.
    // Without a cause member the reason decides: unreadable_image gives unreadable and model_error
    // gives other.
    FailureCause cause;
    bool here = false;  // the backend runs on this machine
  } cases[] = {
      {unreachable, "tok", FailureCause::unreachable},
      {unreachable, "", FailureCause::unreachable},
      {unreachable, "tok", FailureCause::unreachable_here, true},
      {call_failed("unknown_host"), "tok", FailureCause::unreachable},
      {call_failed("broken"), "tok", FailureCause::unreachable},
      {call_failed("broken"), "tok", FailureCause::unreachable_here, true},
      {call_failed("timed_out"), "tok", FailureCause::timed_out},
      {call_failed("timed_out"), "tok", FailureCause::timed_out, true},
      {call_failed("cancelled"), "tok", FailureCause::cancelled},
      // An answer cut off as too large did come from the server.
      {call_failed("too_large"), "tok", FailureCause::other},
      {call_failed("no such cause"), "tok", FailureCause::other},
      {refused, "", FailureCause::signed_out},
      {refused, "tok", FailureCause::other, true},
      {{{"ok", false}, {"reason", "model_error"}}, "tok", FailureCause::other},
      {{{"ok", false}, {"reason", "unreadable_image"}}, "tok", FailureCause::unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump() + " token=" + c.token);
    account.answer = c.answer;
    account.here = c.here;
    // Set on the fixture, because the classifier made below reads its token from there at the time
    // of the request.
    token = c.token;
    auto r = classifier().classify(photo, kDefault);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().cause, c.cause);
  }
  // The message is unchanged by the extra member.
  account.answer = unreachable;
  account.here = false;
  EXPECT_EQ(classifier().classify(photo, kDefault).error(), "Classificatie mislukt: …");
  // A file that is gone shares its cause with an image the service cannot read, although the
  // messages differ.
  EXPECT_EQ(classifier().classify((dir / "weg.jpg").string(), kDefault).error().cause,
            FailureCause::unreadable);
  // Without an account the cause is no_account, not unreachable: no connection was attempted.
  EXPECT_EQ(Classifier(imaging, nullptr, nullptr).classify(photo, kDefault).error().cause,
            FailureCause::no_account);
}

// A token the backend refuses (expired on the way) is renewed and the photo asked once more.
TEST_F(ClassifierTest, ARefusedTokenIsRenewedOnce) {
  const json refused = {{"ok", false},
                        {"reason", "network_error"},
                        {"error", "de server weigert de aanmelding; log opnieuw in (HTTP 401)"},
                        {"cause", "unauthorized"}};
  const json good = {{"ok", true}, {"output", "Natuur: bos"}};
  const json gone = {{"ok", false}, {"reason", "network_error"}, {"cause", "refused"}};
  // Forbidden concerns what the account may do, so a fresh token would not help and none is
  // requested.
  const json forbidden = {{"ok", false}, {"reason", "network_error"}, {"cause", "forbidden"}};
  struct Case {
    const char* name;
    std::vector<json> answers;
    // An empty string is not the same as nullptr: the renewal is then offered and called but
    // yields no token. That ends in signed_out after one request, whereas without a renewal the
    // cause is other.
    const char* renewed;  // nullptr: no renewal offered
    // Two at most: a second refusal is final, so a backend that keeps refusing cannot cause an
    // endless loop.
    int calls;
    std::vector<std::string> asked;     // tokens the renewal was asked to replace
    std::optional<FailureCause> cause;  // nullopt: success
  } cases[] = {
      {"renewed, then answered", {refused, good}, "tok-2", 2, {"tok-1"}, std::nullopt},
      {"refused again", {refused, refused}, "tok-2", 2, {"tok-1"}, FailureCause::other},
      {"no new token: sign in again", {refused}, "", 1, {"tok-1"}, FailureCause::signed_out},
      {"no renewal offered", {refused}, nullptr, 1, {}, FailureCause::other},
      {"not a token fault", {gone}, "tok-2", 1, {}, FailureCause::unreachable},
      {"a right, not the token", {forbidden}, "tok-2", 1, {}, FailureCause::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAccount backend;
    backend.answers = c.answers;
    std::vector<std::string> asked;
    // Stays empty when the case offers no renewal, and the classifier must test for that before
    // calling it.
    std::function<std::string(const std::string&)> renew;
    if (c.renewed)
      renew = [&](const std::string& old) {
        // The refused token is handed over, so the renewal knows which one to replace.
        asked.push_back(old);
        return std::string(c.renewed);
      };
    // This source keeps giving tok-1, so a tok-2 seen by the backend can only have come from the
    // renewal.
    Classifier classifier(
        imaging, &backend, [] { return std::string("tok-1"); }, renew);
    auto r = classifier.classify(photo, kDefault);
    EXPECT_EQ(backend.calls, c.calls);
    EXPECT_EQ(asked, c.asked);
    if (!c.cause) {
      ASSERT_TRUE(r.has_value()) << r.error();
      // The second request must carry the new token; repeating the old one would only be refused
      // again.
      EXPECT_EQ(backend.last_token, "tok-2");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().cause, *c.cause);
    }
  }
}

TEST_F(ClassifierTest, RenameSelectionReplacesCategoryAndNameOnly) {
  // Consumed in order by the items that lead to a request: item 0 gets the first answer, item 1
  // the failure and item 6 the third. Items 2 to 5 use none.
  account.answers = {
      {{"ok", true}, {"output", "Categorie: natuur | Naam: Bos in de herfst!"}, {"tokens_used", 9}},
      {{"ok", false}, {"reason", "model_error"}},
      {{"ok", true}, {"output", "Feest: taart"}},
  };
  const std::string gone = (dir / "weg.jpg").string();
  // After two ordinary entries come a missing file, an element that is no object, an object
  // without a path, a path that is not a string, and an entry without a file name or an old
  // proposal.
  json items = json::array({
      {{"filename", "foto.png"},
       {"src_path", photo},
       {"parent_folder", "/p"},
       {"category", "Overig"},
       {"new_name", "oud.png"},
       {"tokens_used", 3},
       {"selected", true}},
      {{"filename", "b.png"}, {"src_path", photo}, {"category", "Overig"}, {"new_name", "b.png"}},
      {{"filename", "weg.jpg"}, {"src_path", gone}, {"category", "Overig"}, {"new_name", "w.jpg"}},
      "geen object",
      {{"filename", "zonder_pad.jpg"}},
      {{"src_path", 5}},
      {{"src_path", photo}, {"category", "Overig"}},
  });
  // Counts how often the list is fetched. Items 0, 1, 2 and 6 have a usable path and each fetch it
  // afresh, so a change to the categories during a long run applies to the items that follow. The
  // three without a path never get that far, which gives 4.
  int category_reads = 0;
  std::vector<std::string> categories = kDefault;
  json out = rename_items(items, classifier().as_function(), [&] {
    ++category_reads;
    return categories;
  });
  ASSERT_TRUE(out.is_object());
  ASSERT_EQ(out.size(), 2u);
  const json& updated = out.at("updated");
  // Each failure is named with its reason: an unchanged entry alone could be an answer that
  // equals the old proposal.
  EXPECT_EQ(out.at("failed"), json::parse(R"js([
      {"index": 1, "error": "Classificatie mislukt: onbekende fout (model_error)"},
      {"index": 2, "error": "niet gevonden"},
      {"index": 3, "error": "geen foto om opnieuw te vragen"},
      {"index": 4, "error": "geen foto om opnieuw te vragen"},
      {"index": 5, "error": "geen foto om opnieuw te vragen"}])js"));
  // Failed entries stay in the list, so an index in failed also points to the same item in
  // updated.
  ASSERT_EQ(updated.size(), items.size());
  // Every field kept in its place; tokens of the new request are not added.
  EXPECT_EQ(updated[0].dump(), json({{"filename", "foto.png"},
                                     {"src_path", photo},
                                     {"parent_folder", "/p"},
                                     {"category", "Natuur"},
                                     {"new_name", "Bos in de herfst!"},
                                     {"tokens_used", 3},
                                     {"selected", true}})
                                   .dump());
  EXPECT_EQ(updated[1], items[1]);  // not ok: unchanged
  EXPECT_EQ(updated[2], items[2]);  // file gone: unchanged, later items still handled
  for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(updated[i], items[i]);
  EXPECT_EQ(updated[6].at("category"), "Feest");
  // This entry had no new_name before, so the field is added rather than replaced.
  EXPECT_EQ(updated[6].at("new_name"), "taart");
  EXPECT_EQ(account.calls, 3);  // one request per usable item, none for the missing file
  EXPECT_EQ(category_reads, 4);

  // The failed member is absent when nothing failed, so a reader must not count on finding it.
  EXPECT_EQ(rename_items(json::array(), classifier().as_function(), [] { return kDefault; }).dump(),
            R"({"updated":[]})");
  // No categories: nothing can be formed, every item comes back as it was.
  json one = json::array({items[0]});
  // The categories are fetched through a function, so an empty list only shows up per item and is
  // handled as a failure of that item.
  EXPECT_EQ(rename_items(one, classifier().as_function(),
                         [] { return std::vector<std::string>{}; })["updated"],
            one);

  // A known cause is given in the program's own words, not as the service's code.
  account.answers = {{{"ok", false},
                      {"reason", "network_error"},
                      {"error", "de server weigert de verbinding"},
                      {"cause", "refused"}}};
  // The service's own error text is replaced here: cause "refused" maps to unreachable, and the
  // sentence belonging to that cause is shown.
  EXPECT_EQ(rename_items(one, classifier().as_function(), [] { return kDefault; })["failed"],
            json::parse(R"([{"index": 0, "error": "de server is niet bereikbaar. Controleer de )"
                        R"(internetverbinding en probeer het opnieuw."}])"));
}

// A re-ask replaces the old proposal's confidence, or drops it when the new answer has none, so
// a row is never marked by a figure that belongs to another proposal.
TEST_F(ClassifierTest, RenameSelectionRenewsTheConfidence) {
  // The old figure is high and marked certain, so any trace of it after a new answer would show.
  const json old = {{"src_path", photo}, {"category", "Overig"}, {"new_name", "oud.png"},
                    {"tokens_used", 0},  {"confidence", 0.9},    {"uncertain", false}};
  const auto answer = [](std::optional<double> confidence) {
    json a = {{"ok", true}, {"output", "Natuur: bos"}};
    if (confidence) a["confidence"] = *confidence;
    return a;
  };
  // nextafter towards zero gives the largest double still below the threshold. Together with the
  // threshold itself it pins the comparison as strictly less than.
  account.answers = {answer(std::nextafter(kUncertainBelow, 0.0)),
                     answer(kUncertainBelow),
                     answer(std::nullopt),
                     {{"ok", false}, {"reason", "model_error"}}};
  // The same entry four times, so differences in the result come from the answers alone, which are
  // used in this order.
  const json out = rename_items(json::array({old, old, old, old}), classifier().as_function(),
                                [] { return kDefault; });
  const json& updated = out.at("updated");
  EXPECT_EQ(updated[0].at("uncertain"), true);
  EXPECT_EQ(updated[1].at("uncertain"), false);  // at the threshold is not below it
  EXPECT_EQ(updated[1].at("confidence"), kUncertainBelow);
  // Both members go together: without a figure there is nothing to base uncertain on.
  EXPECT_FALSE(updated[2].contains("confidence"));
  EXPECT_FALSE(updated[2].contains("uncertain"));
  EXPECT_EQ(updated[3], old);  // failed: the old proposal and its figure stay together
}

}  // namespace
}  // namespace mirelune
