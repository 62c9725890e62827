/*
 * Tests the shell's translation layer: matchLang reduces a locale string to a supported code,
 * setLang chooses the current language with fallbacks to the environment and then English, T looks
 * a key up and fills its placeholders, dict and langScript expose whole dictionaries, and
 * savedLang reads the language from the settings file. The fixture clears the three locale
 * variables for every test, so only the variables a test sets itself can steer the fallbacks.
 */
#include "shell/i18n.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/json.hpp"
#include "support/temp_dir.hpp"

namespace qx::shell {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Each test sets the language it needs; the current language is process-wide.
class I18n : public ::testing::Test {
 protected:
  // With these cleared, the machine's own locale cannot leak into the fallback cases.
  ScopedEnv lcAll_{"LC_ALL", std::nullopt};
  ScopedEnv lcMessages_{"LC_MESSAGES", std::nullopt};
  ScopedEnv lang_{"LANG", std::nullopt};
};

TEST_F(I18n, MatchLang) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"PT_br", "pt"},      {"pt-BR", "pt"},  {"pt_BR.UTF-8", "pt"},
      {"zh-Hans-CN", "zh"}, {"  FR  ", "fr"}, {"de@euro", "de"},
      {"ar:x", "ar"},       {"english", ""},  {"", ""},
      {"C.UTF-8", ""},      {"e", ""},        {"fra", ""},
      {"-fr", ""},
  };
  // Case and surrounding spaces are ignored, and the code ends at '_', '-', '.', '@' or ':'. What
  // remains must be a supported two-letter code, so "e", "fra", "english" and a leading "-" all
  // give "".
  for (const auto& c : cases) EXPECT_EQ(matchLang(c.in), c.want) << "\"" << c.in << "\"";
}

TEST_F(I18n, SetLangFallsBackToTheSystemThenEnglish) {
  ScopedEnv lang("LANG", "de_DE.UTF-8");
  // "xx" is unsupported, so the language comes from LANG, giving "de".
  setLang("xx");
  EXPECT_EQ(currentLang(), "de");
  setLang("it");
  EXPECT_EQ(currentLang(), "it");
  {
    ScopedEnv all("LC_ALL", "ru_RU.UTF-8");  // LC_ALL wins over LANG
    setLang("");
    EXPECT_EQ(currentLang(), "ru");
  }
  ScopedEnv unsupported("LANG", "ja_JP.UTF-8");
  // Neither the request nor the environment's ja is supported, so the last fallback, English,
  // applies.
  setLang("klingon");
  EXPECT_EQ(currentLang(), "en");
}

TEST_F(I18n, TReplacesPlaceholdersInTurn) {
  setLang("en");
  EXPECT_EQ(T("err.site", "1fichier", T("err.key")), "1fichier: invalid API key");
  EXPECT_EQ(T("status.counts", 2, 5), "Active: 2 · Waiting: 5");
  EXPECT_EQ(T("status.counts", 2), "Active: 2 · Waiting: {1}") << "a placeholder without argument stays";
  EXPECT_EQ(T("st.conns", 4, "extra"), "Connections: 4") << "extra arguments change nothing";
  // An unknown key is used as the text itself, with its placeholders still filled.
  EXPECT_EQ(T("no.such.key {0}/{1}", "a", 7), "no.such.key a/7");
  // "{0}: {1}" first becomes "{1}: {1}", then "x: x".
  EXPECT_EQ(T("err.site", "{1}", "x"), "x: x") << "text brought in by {0} is replaced in the next step";
  // An Error argument is rendered as its message.
  EXPECT_EQ(T("upd.e.check", Error(ErrorKind::network, "timeout")), "Could not check for updates: timeout");
  EXPECT_EQ(T("upd.deb", "q.deb", "/tmp"),
            "Install the package with: sudo apt install ./q.deb (the file q.deb is in /tmp)");
}

TEST_F(I18n, TSpeaksTheCurrentLanguage) {
  setLang("fr");
  EXPECT_EQ(T("time.h", 1, "02"), "1 h 02 min");
  EXPECT_EQ(T("units"), "o,Ko,Mo,Go,To");
  setLang("ru");
  EXPECT_EQ(T("units"), "Б,КБ,МБ,ГБ,ТБ");
  setLang("en");
  EXPECT_EQ(T("ev.done"), "Download finished");
}

TEST_F(I18n, DictOfAnUnknownLanguageIsEmpty) {
  // An unknown code yields an empty dictionary, not a null handle, since the result is
  // dereferenced.
  EXPECT_TRUE(dict("xx")->empty());
  EXPECT_EQ(dict("en")->size(), 236u);
  EXPECT_EQ(dict("en").get(), dict("en").get()) << "loaded once and cached";
}

TEST_F(I18n, LangScriptCarriesCodeAndDictionary) {
  setLang("en");
  const std::string prefix = "window.QLX_LANG=\"en\";window.QLX_DICT=";
  std::string js = langScript();
  ASSERT_TRUE(js.starts_with(prefix)) << js.substr(0, 60);
  ASSERT_TRUE(js.ends_with(";"));
  // The slice starts after the prefix and leaves out the final semicolon, hence the extra minus
  // one.
  auto body = parseJSON(std::string_view(js).substr(prefix.size(), js.size() - prefix.size() - 1));
  ASSERT_TRUE(body.has_value()) << "the dictionary object sits between the assignment and the semicolon";
  EXPECT_EQ((*body)["ev.done"], "Download finished");
  EXPECT_EQ(body->size(), 236u);
}

TEST_F(I18n, SavedLangReadsTheDefaultSettingsFile) {
  TempDir tmp;
  ScopedEnv cfg("XDG_CONFIG_HOME", tmp.path().string());
  EXPECT_EQ(savedLang(), "") << "no file";
  tmp.write("Quillax/reglages.json", "\xEF\xBB\xBF{\"folder\": \"/x\", \"language\": \"es\"}");
  EXPECT_EQ(savedLang(), "es") << "a byte-order mark is skipped";
  tmp.write("Quillax/reglages.json", "{\"language\": 3}");
  // A non-string language and a truncated file both give "", the same as a missing file.
  EXPECT_EQ(savedLang(), "");
  tmp.write("Quillax/reglages.json", "{\"language\": \"de\"");
  EXPECT_EQ(savedLang(), "");
}

// Thread 0 switches languages while the others read; every lookup must still return a real
// translation, never the key or an empty string. The jthreads join when the vector is destroyed,
// before the fixture restores the environment.
TEST_F(I18n, ConcurrentLookupsAndSwitches) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 300; ++i) {
        if (t == 0) setLang(i % 2 ? "de" : "zh");
        std::string s = T("ev.fail");
        EXPECT_FALSE(s.empty());
        EXPECT_NE(s, "ev.fail");
      }
    });
}

}  // namespace
}  // namespace qx::shell
