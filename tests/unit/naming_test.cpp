#include "filing/naming.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "imaging/image_preparer.hpp"
#include "library/library.hpp"
#include "platform/file_moves.hpp"
#include "test_environment.hpp"

namespace fs = std::filesystem;
using namespace mirelune;

namespace {

struct SlugCase {
  const char* input;
  const char* slug;
};

TEST(NameSlugify, Table) {
  const SlugCase cases[] = {
      {"Kinderen spelen op het strand", "Kinderen_spelen_op_het_strand"},
      {"al_samengevoegd", "al_samengevoegd"},
      {"café", "caf"},
      {"één", "n"},
      {"zon-zee", "zonzee"},
      {"zon\tzee", "zonzee"},
      {"zon zee", "zon_zee"},
      {"  zon   zee  ", "zon_zee"},
      {"l'été 2023!", "lt_2023"},
      {"\u00a0strand\u3000", "strand"},  // Unicode spaces at the ends are trimmed
      {"zon\u00a0zee", "zonzee"},        // inside, a non-breaking space just vanishes
      {"__a__b__", "a_b"},
      {" _ - _ ", "Foto"},
      {"", "Foto"},
      {"   ", "Foto"},
      {"ééé", "Foto"},
      {"\xff\xfe", "Foto"},  // broken UTF-8 is dropped like any other non-ASCII
      // A Windows device name would give "Nul.jpg", which no Windows disk takes.
      {"Nul", "Nul_foto"},
      {"  con ", "con_foto"},
      {"L.P.T.1", "LPT1_foto"},
      {"COM\u00b9", "COM"},  // the superscript is dropped, and "COM" alone is no device
      {"Nul punten", "Nul_punten"},
      {"CONSOLE", "CONSOLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(name_slugify(c.input), c.slug);
  }
  // A description of any length still gives a name that a disk takes; a cut before a space
  // leaves no "_" at the end.
  EXPECT_EQ(name_slugify(std::string(300, 'a')), std::string(kMaxSlugLength, 'a'));
  EXPECT_EQ(name_slugify(std::string(kMaxSlugLength - 1, 'a') + " zee"),
            std::string(kMaxSlugLength - 1, 'a'));
}

#ifndef _WIN32
bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}
#endif

// A folder below base as the program joins it: "\\" on Windows, "/" elsewhere.
std::string below(std::string base, std::initializer_list<const char*> parts) {
  for (const char* part : parts) base = join_path(base, part);
  return base;
}

// Photos with real EXIF blocks (tests/support/make-naming-photos.sh), made once for the suite,
// since each tool start costs a tenth of a second; under wine the Windows build made them.
class NamingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    codec_ok = ImagePreparer::init_codec("mirelune_unit_tests");
#ifdef _WIN32
    photos = fs::path(std::u8string(reinterpret_cast<const char8_t*>(MIRELUNE_NAMING_PHOTOS)));
    made = fs::exists(photos / "dated.jpg");
    owned = false;
#else
    photos = fs::temp_directory_path() / ("mirelune-naming-photos-" + std::to_string(::getpid()));
    fs::remove_all(photos);
    made = run(std::string(MIRELUNE_SOURCE_DIR) + "/tests/support/make-naming-photos.sh '" +
               photos.string() + "'");
#endif
  }
  static void TearDownTestSuite() {
    if (owned) fs::remove_all(photos);
  }

  void SetUp() override {
    ASSERT_TRUE(made) << "ImageMagick and exiftool are needed to make the test photos";
    dir = fs::temp_directory_path() /
          ("mirelune-naming-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    library =
        std::make_unique<Library>(mirelune::testing::disk(), (dir / "settings.json").string());
    library->load();
  }
  void TearDown() override {
    fs::remove_all(dir);
  }

  static std::string photo(const std::string& name) {
    return (photos / name).string();
  }

  DestinationNamer namer(const ImagePreparer* imaging, std::function<std::tm()> now = nullptr) {
    return DestinationNamer(mirelune::testing::disk(), *library, imaging, std::move(now));
  }
  static TakenNames held(std::initializer_list<std::string_view> names) {
    return TakenNames(mirelune::testing::disk(), names);
  }

  static inline bool codec_ok = false;
  static inline bool made = false;
  static inline bool owned = true;
  static inline fs::path photos;
  fs::path dir;
  std::unique_ptr<Library> library;
  ImagePreparer imaging{mirelune::testing::disk(), true};
};

TEST_F(NamingTest, ExifDateFromJpegPngAndWebp) {
  ASSERT_TRUE(codec_ok);
  const auto n = namer(&imaging);
  for (const char* name : {"dated.jpg", "dated.png", "dated.webp"}) {
    SCOPED_TRACE(name);
    const auto parts = n._get_exif_date_parts(photo(name));
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->date, "20230715");
    EXPECT_EQ(parts->year_month, "2023-07");
  }
}

TEST_F(NamingTest, NoExifDate) {
  ASSERT_TRUE(codec_ok);
  const auto n = namer(&imaging);
  // Only IFD0's DateTime counts, not DateTimeOriginal of the Exif directory.
  EXPECT_FALSE(n._get_exif_date_parts(photo("original.jpg")));
  EXPECT_FALSE(n._get_exif_date_parts(photo("nine.jpg")));
  EXPECT_FALSE(n._get_exif_date_parts(photo("plain.bmp")));
  EXPECT_FALSE(n._get_exif_date_parts((dir / "missing.jpg").string()));
  std::ofstream(dir / "junk.jpg") << "not an image";
  EXPECT_FALSE(n._get_exif_date_parts((dir / "junk.jpg").string()));
  // A value that would carry a path into the file name is no date.
  EXPECT_FALSE(n._get_exif_date_parts(photo("slash.jpg")));

  // Exactly ten characters suffice; they are not checked to be digits.
  const auto ten = n._get_exif_date_parts(photo("ten.jpg"));
  ASSERT_TRUE(ten.has_value());
  EXPECT_EQ(ten->date, "abcdefgh");
  EXPECT_EQ(ten->year_month, "abcd-ef");

  const std::string dated = photo("dated.jpg");
  ImagePreparer unavailable(mirelune::testing::disk(), false);
  EXPECT_FALSE(namer(&unavailable)._get_exif_date_parts(dated));
  EXPECT_FALSE(namer(nullptr)._get_exif_date_parts(dated));
}

TEST_F(NamingTest, DestinationFolder) {
  ASSERT_TRUE(codec_ok);
  const std::string dated = photo("dated.jpg");
  const std::string undated = photo("plain.bmp");
  const std::string parent = (dir / "Fotos").string();
  const std::string custom = (dir / "Eigen").string();
  library->change_category_location("Feest", custom);
  const auto n = namer(&imaging);

  EXPECT_EQ(n._compute_dest_dir(parent, "Natuur", dated), below(parent, {"Natuur"}));
  EXPECT_EQ(n._compute_dest_dir(join_path(parent, ""), "Natuur", dated), below(parent, {"Natuur"}));
  EXPECT_EQ(n._compute_dest_dir(parent, "Feest", dated), custom);
  // The category name is used as it is, without slugging.
  EXPECT_EQ(n._compute_dest_dir(parent, "Op reis!", dated), below(parent, {"Op reis!"}));

  library->save_setting("create_subfolders", true);
  EXPECT_EQ(n._compute_dest_dir(parent, "Natuur", dated), below(parent, {"Natuur", "2023-07"}));
  EXPECT_EQ(n._compute_dest_dir(parent, "Natuur", undated),
            below(parent, {"Natuur", "Onbekende_datum"}));
  EXPECT_EQ(n._compute_dest_dir(parent, "Feest", dated), below(custom, {"2023-07"}));

  // Read live: the output folder applies from the next call on, to every inbox folder.
  const std::string out = (dir / "Uitvoer").string();
  library->set_output_folder(out);
  EXPECT_EQ(n._compute_dest_dir(parent, "Natuur", dated), below(out, {"Natuur", "2023-07"}));
  EXPECT_EQ(n._compute_dest_dir("/elders", "Natuur", undated),
            below(out, {"Natuur", "Onbekende_datum"}));
  EXPECT_EQ(n._compute_dest_dir(parent, "Feest", dated), below(custom, {"2023-07"}));
  library->save_setting("output_folder", nullptr);  // null counts as unset
  library->save_setting("create_subfolders", 0);
  EXPECT_EQ(n._compute_dest_dir(parent, "Natuur", dated), below(parent, {"Natuur"}));
}

TEST_F(NamingTest, UniqueNameUpToTheTimestamp) {
  ASSERT_TRUE(codec_ok);
  const std::string dated = photo("dated.jpg");
  const std::string parent = dir.string();
  library->save_setting("add_exif_date", true);
  const auto clock = [] {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 3;
    t.tm_min = 4;
    t.tm_sec = 5;
    return t;
  };
  const auto n = namer(&imaging, clock);
  EXPECT_EQ(n._build_dest_filename(dated, "strand", ".jpg"), "20230715_strand.jpg");

  // The timestamp name is tested like the others: photos named in the same second number on
  // after it, past names the run gave out and entries already in the folder.
  fs::create_directories(dir / "Natuur");
  std::ofstream(dir / "Natuur" / "strand_20240102_030405_3.jpg") << "x";
  TakenNames taken(mirelune::testing::disk());
  std::vector<std::string> given;
  for (int i = 0; i < 10; ++i) {
    auto name = n._resolve_unique_dest_name(dated, "Natuur", "strand", ".jpg", parent, taken);
    taken.insert(name);
    given.push_back(name);
  }
  EXPECT_EQ(given, (std::vector<std::string>{
                       "20230715_strand.jpg", "20230715_strand_1.jpg", "20230715_strand_2.jpg",
                       "20230715_strand_3.jpg", "20230715_strand_4.jpg", "20230715_strand_5.jpg",
                       "strand_20240102_030405.jpg", "strand_20240102_030405_2.jpg",
                       "strand_20240102_030405_4.jpg", "strand_20240102_030405_5.jpg"}));

  // Entries of the destination folder count, files and folders alike, and neither they nor the
  // taken names differ by letter case alone: NTFS, FAT and exFAT would hold them as one.
  library->save_setting("add_exif_date", false);
  fs::create_directories(dir / "Feest" / "zon_1.png");
  std::ofstream(dir / "Feest" / "zon.png") << "x";
  EXPECT_EQ(n._resolve_unique_dest_name(dated, "Feest", "zon", ".png", parent, held({"zon_2.png"})),
            "zon_3.png");
  EXPECT_EQ(n._resolve_unique_dest_name(dated, "Feest", "ZON", ".png", parent, held({"Zon_2.png"})),
            "ZON_3.png");
  EXPECT_EQ(n._resolve_unique_dest_name(dated, "Natuur", "Zon", ".png", parent, held({"zon.png"})),
            "Zon_1.png");
  // Another category's folder does not hold the name, but the run's taken names do.
  EXPECT_EQ(n._resolve_unique_dest_name(dated, "Natuur", "zon", ".png", parent, held({})),
            "zon.png");
  EXPECT_EQ(n._resolve_unique_dest_name(dated, "Natuur", "zon", ".png", parent, held({"zon.png"})),
            "zon_1.png");
}

TEST_F(NamingTest, DateOptionWithoutDate) {
  library->save_setting("add_exif_date", true);
  ImagePreparer unavailable(mirelune::testing::disk(), false);
  const std::string path = (dir / "x.jpg").string();
  EXPECT_EQ(namer(&unavailable)._build_dest_filename(path, "strand", ".jpg"), "strand.jpg");
  EXPECT_EQ(namer(&unavailable)
                ._resolve_unique_dest_name(path, "Natuur", "  ", ".jpg", dir.string(),
                                           held({"Foto.jpg"})),
            "Foto_1.jpg");
}

TEST_F(NamingTest, CategoriesThatCannotBeAFolderNeedTheirOwn) {
  const std::string parent = (dir / "Fotos").string();
  const std::string own = (dir / "Eigen").string();
  const auto n = namer(nullptr);
  const std::string bad[] = {"Reis/Italië", "a\\b", "..", ".", std::string("a\0b", 3)};
  for (const auto& category : bad) {
    SCOPED_TRACE(category);
    auto dest = n.destination_folder(parent, category, "/in/x.jpg");
    ASSERT_FALSE(dest.has_value());
    EXPECT_NE(dest.error().find("kies een eigen map voor deze categorie"), std::string::npos);
    library->change_category_location(category, own);
    EXPECT_EQ(n.destination_folder(parent, category, "/in/x.jpg"), own);
  }
  EXPECT_EQ(n.destination_folder(parent, "Op reis!", "/in/x.jpg"), below(parent, {"Op reis!"}));
  // A category saved before the stricter rules keeps filing where it did.
  EXPECT_EQ(n.destination_folder(parent, "Wat?", "/in/x.jpg"), below(parent, {"Wat?"}));
}

TEST_F(NamingTest, ReaskedItemIsNamedLikeTheAnalysisNamesIt) {
  ASSERT_TRUE(codec_ok);
  library->save_setting("add_exif_date", true);
  const auto n = namer(&imaging);
  // A photo already in the destination and a name another row holds are both passed over; the
  // extension comes from the original file name, lower-cased.
  std::ofstream((fs::create_directories(dir / "Natuur"), dir / "Natuur" / "20230715_bos.jpg"))
      << "x";
  json item = {{"filename", "DATED.JPG"},
               {"src_path", photo("dated.jpg")},
               {"parent_folder", dir.string()},
               {"category", "Feest"},
               {"new_name", "oud.jpg"}};
  EXPECT_EQ(n.name_review_item(item, "Natuur", "bos", held({"20230715_bos_1.jpg"})),
            "20230715_bos_2.jpg");
  // Without filename and parent_folder, both come from src_path as the move batch takes them.
  json bare = {{"src_path", (dir / "Inbox" / "x.PNG").string()}};
  fs::create_directories(dir / "Natuur" / "Foto.png");
  EXPECT_EQ(n.name_review_item(bare, "Natuur", "", held({})), "Foto_1.png");
}

TEST_F(NamingTest, CheckDestinationsSaysWhereAndWhetherTaken) {
  const auto n = namer(nullptr);
  fs::create_directories(dir / "Natuur");
  std::ofstream(dir / "Natuur" / "bos.jpg") << "x";
  auto row = [&](const std::string& category, json new_name) {
    return json{{"filename", "a.jpg"},
                {"src_path", (dir / "Inbox" / "a.jpg").string()},
                {"parent_folder", dir.string()},
                {"category", category},
                {"new_name", std::move(new_name)}};
  };
  const std::string natuur = (dir / "Natuur").string();
  library->add_inbox_folder((dir / "Inbox").string());
  json elsewhere = row("Natuur", "bos.jpg");
  elsewhere["src_path"] = (dir / "a.jpg").string();  // not in a listed inbox folder
  json results = n.check_destinations(json::array(
      {row("Natuur", "bos.jpg"), row("Natuur", "zee.jpg"), row("Natuur", "../Natuur/bos.jpg"),
       row("Natuur", 5), row("a/b", "bos.jpg"), json("geen item"), elsewhere}));
  ASSERT_EQ(results.size(), 7u);
  EXPECT_EQ(results[0], (json{{"dest_dir", natuur}, {"exists", true}}));
  EXPECT_EQ(results[1], (json{{"dest_dir", natuur}, {"exists", false}}));
  EXPECT_EQ(results[2], (json{{"dest_dir", natuur}, {"exists", false}}));  // not a plain name
  EXPECT_EQ(results[3], (json{{"dest_dir", natuur}, {"exists", false}}));
  EXPECT_EQ(results[4]["dest_dir"], nullptr);
  EXPECT_TRUE(results[4]["error"].is_string());
  EXPECT_EQ(results[5], (json{{"dest_dir", nullptr}, {"exists", false}}));
  EXPECT_EQ(results[6], (json{{"dest_dir", nullptr}, {"exists", false}}));
  EXPECT_EQ(n.check_destinations("geen lijst"), json::array());
}

TEST_F(NamingTest, DateOptionRenamesReviewItemsWithADate) {
  ASSERT_TRUE(codec_ok);
  const fs::path inbox = dir / "Inbox";
  fs::create_directories(inbox);
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"})
    fs::copy_file(photo("dated.jpg"), inbox / name);
  fs::copy_file(photo("original.jpg"), inbox / "none.jpg");  // no date in the main directory
  library->add_inbox_folder(inbox.string());
  fs::create_directories(dir / "Natuur");
  std::ofstream(dir / "Natuur" / "20230715_zee.jpg") << "x";
  auto item = [&](const std::string& file, const std::string& name) {
    return json{{"filename", file},
                {"src_path", (inbox / file).string()},
                {"parent_folder", dir.string()},
                {"category", "Natuur"},
                {"new_name", name}};
  };
  auto names = [](const json& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i["new_name"]);
    return out;
  };
  const auto n = namer(&imaging);
  struct Case {
    bool on;
    std::vector<std::pair<std::string, std::string>> rows;  // file, name
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // A name that stays is held before any other changes, whatever its place in the list;
      // a typed name keeps its spaces.
      {true,
       {{"a.jpg", "bos.jpg"}, {"none.jpg", "20230715_bos.jpg"}, {"b.jpg", "Mijn naam.jpg"}},
       {"20230715_bos_1.jpg", "20230715_bos.jpg", "20230715_Mijn naam.jpg"}},
      // Dated already, a file of that name in the folder, another extension, numbered before.
      {true,
       {{"a.jpg", "20230715_bos.jpg"},
        {"b.jpg", "zee.jpg"},
        {"c.jpg", "bos.png"},
        {"d.jpg", "bos_1.jpg"}},
       {"20230715_bos.jpg", "20230715_zee_1.jpg", "bos.png", "20230715_bos_1.jpg"}},
      // Off: the date goes; a photo whose name is already plain keeps it, the other moves on.
      {false,
       {{"a.jpg", "20230715_bos.jpg"}, {"b.jpg", "bos.jpg"}, {"c.jpg", "20230715_.jpg"}},
       {"bos_1.jpg", "bos.jpg", "20230715_.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.expected));
    library->save_setting("add_exif_date", c.on);
    json items = json::array();
    for (const auto& [file, name] : c.rows) items.push_back(item(file, name));
    const json out = n.redate_review_items(items);
    EXPECT_EQ(names(out), c.expected);
    EXPECT_EQ(out[0]["filename"], items[0]["filename"]);  // the rest of an item stays
  }
  // Photos outside the inbox folders are not looked at.
  library->save_setting("add_exif_date", true);
  json outside = item("a.jpg", "bos.jpg");
  outside["src_path"] = photo("dated.jpg");
  EXPECT_EQ(n.redate_review_items(json::array({outside}))[0], outside);
}

}  // namespace
