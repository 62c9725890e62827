/*
 * Checks file-name cleaning, the extension-to-category table, localized category folders, and the
 * two ways of picking a free name. unique only looks at what exists, while claimUnique also
 * creates the .qlx partial so the chosen name stays reserved. The long-name cases fix the cut:
 * over-long names keep at most 170 bytes before the extension and are cut on whole UTF-8
 * characters. The claim test runs eight threads at once to show that no two claims receive the
 * same name.
 */
#include "manager/naming.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "shell/i18n.hpp"
#include "support/temp_dir.hpp"

namespace qx::manager {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A lead byte gives the sequence length, and bytes 0x80 to 0xC1 are refused as leads. Each
// following byte must match 10xxxxxx, which is enough to catch a cut made through a character.
bool validUTF8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Reserved characters and control bytes below 0x20 become underscores while 0x7f is kept. Leading
// blanks and trailing dots and blanks are trimmed, non-ASCII spaces included, and bytes that are
// not valid UTF-8 become underscores. A name left empty or made only of dots falls back to
// telechargement. Traversal is defused by replacing the slashes, leaving the dots.
TEST(SafeName, Cases) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"colon and question mark", "a:b?.txt", "a_b_.txt"},
      {"all reserved", "<>:\"/\\|?*", "_________"},
      {"controls", std::string("a\x01\tb\x1f\x7f.txt"), std::string("a__b_\x7f.txt")},
      {"blank before, dot and blank after", " name. ", "name"},
      {"several trailing dots", "file...", "file"},
      {"empty", "", "telechargement"},
      {"only blanks", "   ", "telechargement"},
      {"dot", ".", "telechargement"},
      {"dot dot", "..", "telechargement"},
      {"traversal", "../../etc/passwd", ".._.._etc_passwd"},
      {"unicode blanks", "\u00a0\u3000名前.txt\u2003", "名前.txt"},
      {"UTF-8 kept", "Vidéo ünïcödé 日本.mkv", "Vidéo ünïcödé 日本.mkv"},
      {"invalid UTF-8 bytes", std::string("caf\xe9 \xff.txt"), "caf_ _.txt"},
      {"180 bytes is not cut", std::string(176, 'a') + ".mkv", std::string(176, 'a') + ".mkv"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeName(c.in), c.want) << c.name;
}

TEST(SafeName, LongNamesKeepTheirExtensionAndWholeCharacters) {
  std::string ascii = std::string(296, 'x') + ".mkv";
  EXPECT_EQ(safeName(ascii), std::string(170, 'x') + ".mkv");
  EXPECT_EQ(safeName(ascii).size(), 174u);

  // "é" is two bytes; the leading "a" puts byte 170 in the middle of one.
  std::string accented = "a";
  for (int i = 0; i < 150; ++i) accented += "é";
  accented += ".pdf";
  std::string out = safeName(accented);
  EXPECT_TRUE(validUTF8(out));
  // 84 two-byte characters after the leading a make 169 bytes; an 85th would reach 171, so the cut
  // falls before the split character instead of through it.
  EXPECT_EQ(
      out, "a" + [] {
        std::string s;
        for (int i = 0; i < 84; ++i) s += "é";
        return s;
      }() + ".pdf");

  // 300 bytes in all; 56 characters make 168, the most whole ones within 170.
  std::string cjk;
  for (int i = 0; i < 100; ++i) cjk += "字";  // three bytes each
  std::string outCJK = safeName(cjk);
  EXPECT_TRUE(validUTF8(outCJK));
  EXPECT_EQ(outCJK.size(), 168u) << "56 whole characters, no extension";

  std::string noDot(300, 'y');
  EXPECT_EQ(safeName(noDot), std::string(170, 'y'));

  // An extension too long to keep whole must still yield a result within the 255-byte limit.
  std::string hugeExt = "a." + std::string(300, 'e');
  EXPECT_LE(safeName(hugeExt).size(), 255u) << "the result must stay a name the file system accepts";
}

// The category comes from the text after the last dot, case-insensitively, so a.b.tar.gz goes by
// gz. A dot only in a folder part, a trailing dot or no dot at all gives Autres.
TEST(CategoryOf, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"film.MKV", "Vidéos"},        {"song.flac", "Musique"},    {"a.b.tar.gz", "Compressés"},
      {"disk.iso", "Images disque"}, {"setup.exe", "Programmes"}, {"x.dvr-ms", "Vidéos"},
      {"photo.JPeG", "Images"},      {"report.pdf", "Documents"}, {"part.001", "Compressés"},
      {"unknown.xyz", "Autres"},     {"README", "Autres"},        {"trailing.", "Autres"},
      {"dir.d/file", "Autres"},      {"dir.d\\file", "Autres"},   {"", "Autres"},
  };
  for (const auto& c : cases) EXPECT_EQ(categoryOf(c.in), c.want) << c.in;
}

// Each extension may appear only once, and the per-category totals are fixed, so adding or moving
// an extension means updating these counts.
TEST(CategoryOf, TableHasEveryExtensionOnceWithTheDocumentedCounts) {
  std::set<std::string_view> seen;
  std::map<std::string_view, int> perCategory;
  for (const auto& [ext, key] : categoryTable()) {
    EXPECT_TRUE(seen.insert(ext).second) << "duplicate extension " << ext;
    ++perCategory[key];
  }
  const std::map<std::string_view, int> want = {{"Vidéos", 70},     {"Musique", 67},       {"Documents", 67},
                                                {"Compressés", 39}, {"Images disque", 23}, {"Programmes", 39},
                                                {"Images", 65}};
  EXPECT_EQ(perCategory, want);
}

// categoryOf yields a fixed key such as Vidéos, and folderFor shows it in the current language;
// Autres stays as is under fr, and with CategoryFolders off only the base folder is used.
TEST(FolderFor, UsesTheCurrentLanguagesCategoryName) {
  Settings s;
  s.Folder = "/dl";
  s.CategoryFolders = true;
  shell::setLang("en");
  EXPECT_EQ(folderFor(categoryOf("a.mp4"), s), fs::path("/dl/Videos"));
  shell::setLang("fr");
  EXPECT_EQ(folderFor(categoryOf("a.mp4"), s), fs::path("/dl/Vidéos"));
  EXPECT_EQ(folderFor("Autres", s), fs::path("/dl/Autres"));
  s.CategoryFolders = false;
  EXPECT_EQ(folderFor("Vidéos", s), fs::path("/dl"));
}

// unique puts " (n)" before the last extension, counting from 1, and treats a number as taken if
// either the name or its .qlx partial exists: with a.txt and "a (1).txt.qlx" present it gives "a
// (2).txt". A directory at the path also counts as taken.
TEST(Unique, SkipsTakenNamesAndPartialFiles) {
  TempDir tmp;
  EXPECT_EQ(unique(tmp / "a.txt"), tmp / "a.txt");
  tmp.write("a.txt", "x");
  tmp.write("a (1).txt.qlx", "");
  EXPECT_EQ(unique(tmp / "a.txt"), tmp / "a (2).txt");

  tmp.write("archive.tar.gz", "");
  EXPECT_EQ(unique(tmp / "archive.tar.gz"), tmp / "archive.tar (1).gz");

  tmp.write("noext.qlx", "");
  EXPECT_EQ(unique(tmp / "noext"), tmp / "noext (1)");

  fs::create_directory(tmp / "folder");
  EXPECT_EQ(unique(tmp / "folder"), tmp / "folder (1)") << "anything at the path counts";
}

// claimUnique creates the partial while choosing the name, a file by default or a directory with
// PartKind::folder, so a later claim sees that name as taken.
TEST(ClaimUnique, CreatesThePartialAndNeverGivesOneNameTwice) {
  TempDir tmp;
  tmp.write("a.bin", "");
  auto first = claimUnique(tmp / "a.bin");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, tmp / "a (1).bin");
  EXPECT_TRUE(fs::exists(tmp / "a (1).bin.qlx"));

  auto dir = claimUnique(tmp / "t", PartKind::folder);
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(fs::is_directory(tmp / "t.qlx"));

  // 200 claims on one name from eight threads; leaving the block joins every jthread before the
  // results are compared.
  constexpr int kThreads = 8, kEach = 25;
  std::mutex mu;
  std::vector<fs::path> got;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          auto p = claimUnique(tmp / "same.iso");
          ASSERT_TRUE(p.has_value());
          std::lock_guard lock(mu);
          got.push_back(*p);
        }
      });
  }
  std::set<fs::path> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), got.size()) << "two claims received the same name";
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
}

// With the parent folder missing, creating the partial fails and is reported as ErrorKind::io.
TEST(ClaimUnique, ReportsAFolderThatCannotBeWritten) {
  TempDir tmp;
  auto r = claimUnique(tmp / "missing" / "a.bin");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::io);
}

}  // namespace
}  // namespace qx::manager
