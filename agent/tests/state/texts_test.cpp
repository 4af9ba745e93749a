// User texts: the language, the built-in table, placeholders, error sentences, release
// versions and member labels.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "kelvra/agent/platform/preferred_languages.hpp"
#include "kelvra/agent/state/error_texts.hpp"
#include "kelvra/agent/state/release_version.hpp"
#include "kelvra/agent/state/shared.hpp"
#include "kelvra/agent/state/texts.hpp"
#include "kelvra/core/util/read_file.hpp"
#include "fixed_environment.hpp"

namespace kelvra_agent::state {
namespace {

namespace api = kelvra_core::api;

// Only the first tag is examined, by its part before "-" or "_" in any case, so "FR-CA" gives fr;
// an unsupported first tag such as "pt" gives en even when "de" follows, and an empty list, an
// empty tag, "-de" or "english" also give en.
TEST(UiLanguage, FirstPreferredTagDecides) {
  struct Case {
    std::vector<std::string> tags;
    const char* language;
  } cases[] = {
      {{"de-AT"}, "de"}, {{"de_AT"}, "de"}, {{"FR-CA"}, "fr"}, {{"pt-BR"}, "en"}, {{"zh-Hans-CN"}, "en"},
      {{"-de"}, "en"},   {{"pt", "de"}, "en"}, {{"tr"}, "tr"},   {{"ar"}, "ar"},     {{}, "en"},
      {{""}, "en"},      {{"english"}, "en"},  {{"es_ES"}, "es"},
  };
  for (const Case& c : cases) EXPECT_EQ(detect_ui_language(c.tags), c.language) << ::testing::PrintToString(c.tags);
}

// The language the user's environment gives, through the platform layer's reading of it.
TEST(UiLanguage, FromTheLocaleVariables) {
  // LANGUAGE is read as a colon list whose first entry that is not C or POSIX decides, so
  // "pt_BR:de" gives en while "POSIX.UTF-8:C.utf8" falls through to LANG; LC_ALL and LC_MESSAGES
  // each win over LANG, and an empty variable counts as unset.
  struct Case {
    std::map<std::string, std::string> env;
    const char* language;
  } cases[] = {
      {{{"LANGUAGE", "fr:de"}, {"LANG", "tr_TR.UTF-8"}}, "fr"},
      {{{"LANGUAGE", "pt_BR:de"}, {"LANG", "de_DE.UTF-8"}}, "en"},
      {{{"LANG", "de_AT.UTF-8"}}, "de"},
      {{{"LC_ALL", "es_ES.UTF-8@euro"}, {"LANG", "de_DE"}}, "es"},
      {{{"LC_MESSAGES", "ar_EG"}, {"LANG", "de_DE"}}, "ar"},
      // C and POSIX, in any form, name no language.
      {{{"LANGUAGE", "C.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, "de"},
      {{{"LANGUAGE", "C"}, {"LANG", "de_DE.UTF-8"}}, "de"},
      {{{"LANGUAGE", "POSIX.UTF-8:C.utf8"}, {"LANG", "tr_TR.UTF-8"}}, "tr"},
      {{{"LANGUAGE", "C@euro:fr_FR"}, {"LANG", "de_DE.UTF-8"}}, "fr"},
      {{{"LANGUAGE", ""}, {"LANG", "fr_FR.UTF-8"}}, "fr"},
      // The first locale variable that is set decides, C included.
      {{{"LC_ALL", "C"}, {"LANG", "de_DE"}}, "en"},
      {{{"LC_ALL", "C.UTF-8"}, {"LANG", "de_DE"}}, "en"},
      {{{"LANG", "POSIX"}}, "en"},
      {{{"LC_ALL", ""}, {"LANG", "fr_FR"}}, "fr"},
      {{}, "en"},
  };
  // A fresh FixedEnvironment per case, so no variable carries over from one case to the next.
  for (const Case& c : cases) {
    platform::FixedEnvironment env;
    env.variables = c.env;
    EXPECT_EQ(detect_ui_language(platform::preferred_languages(env)), c.language) << ::testing::PrintToString(c.env);
  }
}

TEST(Texts, TranslateAndFill) {
  const TranslationTable table = load_translations(
      R"({"Yazıcıları Yenile":{"en":"Refresh printers","de":"Drucker aktualisieren"},
          "Sürüm {version}":{"en":"Version {version}"},
          "{a} ve {a}":{"en":"{a} and {a}"}})");
  // Here the table has no "tr" entries, so Turkish, like the missing "fr" or a text absent from
  // the table, comes back as the source text itself.
  EXPECT_EQ(translate(table, "en", "Yazıcıları Yenile"), "Refresh printers");
  EXPECT_EQ(translate(table, "tr", "Yazıcıları Yenile"), "Yazıcıları Yenile");
  EXPECT_EQ(translate(table, "fr", "Yazıcıları Yenile"), "Yazıcıları Yenile");
  EXPECT_EQ(translate(table, "en", "bu bilgisayar hesaptan kaldırıldı"), "bu bilgisayar hesaptan kaldırıldı");
  EXPECT_EQ(translate_args(table, "tr", "Sürüm {version}", {{"version", "0.2.3"}}), "Sürüm 0.2.3");
  EXPECT_EQ(translate_args(table, "en", "Sürüm {version}", {{"version", "0.2.3"}}), "Version 0.2.3");
  // Every occurrence of a placeholder is filled, and a number is written as its digits.
  EXPECT_EQ(translate_args(table, "en", "{a} ve {a}", {{"a", 7}}), "7 and 7");
  // Values are inserted as they are; a later pair also fills what an earlier one inserted.
  EXPECT_EQ(translate_args(table, "tr", "{x}-{y}", {{"x", "{y}"}, {"y", "1"}}), "1-1");
  // A placeholder with no matching argument stays as written.
  EXPECT_EQ(translate_args(table, "tr", "{x}", {{"y", "1"}}), "{x}");
  // Text that does not parse gives an empty table rather than an error.
  EXPECT_TRUE(load_translations("not json").empty());
}

// An outside text keeps its direction marks to itself: whatever it holds, the sentence around it
// gets it between FIRST STRONG ISOLATE (U+2068) and POP DIRECTIONAL ISOLATE (U+2069).
TEST(Texts, OutsideTextsStandIsolatedInTheirSentence) {
  // The marks come from isolated(), not from translate_args, and the English row shows they
  // survive translation unchanged.
  const TranslationTable table = load_translations(R"({"{account} hesabı kaldırıldı.":{"en":"{account} removed."}})");
  struct {
    const char* what;
    std::string value;
    std::string tr_text;
    std::string en_text;
  } cases[] = {
      {"plain e-mail", "a@example.com", "\u2068a@example.com\u2069 hesabı kaldırıldı.",
       "\u2068a@example.com\u2069 removed."},
      {"right-to-left override inside", "\u202Emoc.elpmaxe@a", "\u2068\u202Emoc.elpmaxe@a\u2069 hesabı kaldırıldı.",
       "\u2068\u202Emoc.elpmaxe@a\u2069 removed."},
      {"an isolate left open inside is closed", "x\u2067y", "\u2068x\u2067y\u2069\u2069 hesabı kaldırıldı.",
       "\u2068x\u2067y\u2069\u2069 removed."},
      {"a stray closer cannot end the isolate early", "a\u2069\u202Eb", "\u2068a\u202Eb\u2069 hesabı kaldırıldı.",
       "\u2068a\u202Eb\u2069 removed."},
      {"balanced isolates stay", "\u2066x\u2069", "\u2068\u2066x\u2069\u2069 hesabı kaldırıldı.",
       "\u2068\u2066x\u2069\u2069 removed."},
      {"Arabic name", "حساب", "\u2068حساب\u2069 hesabı kaldırıldı.", "\u2068حساب\u2069 removed."},
      {"empty", "", "\u2068\u2069 hesabı kaldırıldı.", "\u2068\u2069 removed."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(translate_args(table, "tr", "{account} hesabı kaldırıldı.", {{"account", isolated(c.value)}}), c.tr_text)
        << c.what;
    EXPECT_EQ(translate_args(table, "en", "{account} hesabı kaldırıldı.", {{"account", isolated(c.value)}}), c.en_text)
        << c.what;
  }
}

// Collects the distinct {name} tokens made of lowercase ASCII letters; as a set it ignores order
// and repeats, so "{a} and {a}" gives just "{a}". The static regex is compiled once.
std::set<std::string> placeholders(const std::string& text) {
  std::set<std::string> out;
  static const std::regex re(R"(\{[a-z]+\})");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    out.insert(it->str());
  }
  return out;
}

// The program's copy is the page's file, and every text this module shows has all five
// translations with the same placeholders.
TEST(Texts, BuiltInTableCoversTheTextsShown) {
  // The build must set KELVRA_SOURCE_DIR for the test's process; without it the test stops here.
  const char* source = std::getenv("KELVRA_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  auto file = kelvra_core::util::read_file(std::filesystem::path(source) / "ui" / "strings.json");
  ASSERT_TRUE(file.ok());
  // The embedded table must equal ui/strings.json byte for byte, so editing one without the other
  // fails here.
  EXPECT_EQ(builtin_strings_json(), *file);

  const TranslationTable& table = translations();
  // The exact entry count, so adding or dropping any text means updating this number.
  EXPECT_EQ(table.size(), 116u);
  const char* shown[] = {
      "Bağlanıyor…", "Bu bilgisayar Kelvra hesabından kaldırıldı. Yeniden kullanmak için tekrar eşleştirin.",
      "Bu bilgisayar Kelvra hesabından kaldırıldı.", "Eşleştirme bekleniyor",
      "Hesabınızdaki bilgisayar sınırına ulaşıldı.", "Kelvra Agent'ın yeni sürümü hazır.",
      "Kelvra'nun yeni sürümünü yükleyin.", "Kod geçersiz veya süresi dolmuş. Telefonda yeni kod oluşturun.",
      "Kurulum eksik", "Yazıcıda sorun var", "Çok fazla hatalı deneme. Biraz sonra tekrar deneyin.",
      "İnternet bağlantısı kurulamadı.", "Hazır · {count} yazıcı · {accounts} hesap", "Hazır · {count} yazıcı",
      "Sürüm {version}", "Yazdırılıyor · {printer}", "Yeni sürüm hazır ({version}) – İndir",
      "{account} hesabı bu bilgisayardan kaldırıldı. Yeniden kullanmak için tekrar eşleştirin.",
      "{account} hesabı bu bilgisayardan kaldırıldı.", "{email} (duraklatıldı)",
      "Çok fazla hatalı deneme. {secs} saniye sonra tekrar deneyin.",
      // pairing and sign-in
      "Telefondaki 6 haneli kodu girin.", "Kod yanlış. {left} deneme hakkınız kaldı.",
      "Kod yanlış ve deneme hakkı bitti. Telefondaki kodu kontrol edip biraz sonra tekrar deneyin.",
      "Eşleştirme başlatılamadı. Tekrar deneyin.", "Kodun süresi doldu. Yeni kod oluşturun.",
      "E-posta veya şifre hatalı.", "Giriş zaman aşımına uğradı.", "Giriş iptal edildi.", "Giriş doğrulanamadı.",
      "Kelvra'ya giriş yapıldı", "Bu pencereyi kapatabilirsiniz.", "Giriş tamamlanamadı",
      // the window without its view
      "Kelvra penceresi açılamadı. Kelvra'yu yeniden yükleyin.",
      // the buttons of the window's question dialogs
      "Tamam", "Vazgeç",
      // an account that cannot connect, a damaged account list, a set-up error
      "Bu hesabın kayıtlı anahtarı bozuk. Hesabı kaldırıp yeniden eşleştirin.", "Bir hesapta sorun var",
      "Kayıtlı hesaplar okunamadı. Bozuk liste veri klasöründe ayrı bir dosyada saklandı; hesaplarınızı yeniden "
      "eşleştirin.",
      "Kelvra başlatılamadı",
  };
  for (const char* text : shown) {
    auto entry = table.find(text);
    ASSERT_NE(entry, table.end()) << text;
    // Turkish is the source language and needs no entry; the other five must each exist and carry
    // the same placeholder set as the source.
    for (const char* language : {"ar", "de", "en", "es", "fr"}) {
      auto translated = entry->second.find(language);
      ASSERT_NE(translated, entry->second.end()) << text << " " << language;
      EXPECT_EQ(placeholders(translated->second), placeholders(text)) << text << " " << language;
    }
  }
  // A sample lookup showing the built-in table answers like a loaded one.
  EXPECT_EQ(translate(table, "en", "Yazıcıları Yenile"), "Refresh printers");
}

// The English entries of the texts whose English wording is fixed, byte for byte.
TEST(Texts, EnglishEntriesOfTheFixedSentences) {
  // Changing the English wording of any of these in strings.json breaks this test.
  struct Case {
    const char* source;
    const char* english;
  } cases[] = {
      {"Hesabınızdaki bilgisayar sınırına ulaşıldı.", "Your account has reached its computer limit."},
      {"Çok fazla hatalı deneme. Biraz sonra tekrar deneyin.", "Too many wrong attempts. Try again a little later."},
      {"Kod geçersiz veya süresi dolmuş. Telefonda yeni kod oluşturun.",
       "The code is invalid or has expired. Create a new code on your phone."},
      {"İnternet bağlantısı kurulamadı.", "Couldn't connect to the internet."},
      {"Kelvra'nun yeni sürümünü yükleyin.", "Install the new version of Kelvra."},
      {"Çok fazla hatalı deneme. {secs} saniye sonra tekrar deneyin.",
       "Too many wrong attempts. Try again in {secs} seconds."},
      {"Yazıcıları Yenile", "Refresh printers"},
      {"Sürüm {version}", "Version {version}"},
      {"Hazır · {count} yazıcı", "Ready · {count} printers"},
  };
  for (const Case& c : cases) EXPECT_EQ(translate(translations(), "en", c.source), c.english) << c.source;
}

TEST(ErrorTexts, KnownCodesBecomeSentences) {
  using E = api::ApiError;
  // Codes match exactly, so case or a leading space makes them unknown, and an unknown code passes
  // through as the text; the HTTP status plays no part (a 500 still maps computer_limit_reached).
  // update_required maps only for pairing, and Revoked gives its fixed lowercase text without
  // tr().
  struct Case {
    E error;
    std::string api_text;      // api_error_user_text
    std::string pairing_text;  // pairing_error_user_text
  } cases[] = {
      {E::Http{400, "invalid_code", nullptr}, tr("Kod geçersiz veya süresi dolmuş. Telefonda yeni kod oluşturun."),
       tr("Kod geçersiz veya süresi dolmuş. Telefonda yeni kod oluşturun.")},
      {E::Http{500, "computer_limit_reached", nullptr}, tr("Hesabınızdaki bilgisayar sınırına ulaşıldı."),
       tr("Hesabınızdaki bilgisayar sınırına ulaşıldı.")},
      {E::Network{"timeout"}, tr("İnternet bağlantısı kurulamadı."), tr("İnternet bağlantısı kurulamadı.")},
      {E::Revoked{}, "bu bilgisayar hesaptan kaldırıldı", "bu bilgisayar hesaptan kaldırıldı"},
      {E::Http{400, "Invalid_Code", nullptr}, "Invalid_Code", "Invalid_Code"},
      {E::Http{400, " invalid_code", nullptr}, " invalid_code", " invalid_code"},
      {E::Http{400, "error", nullptr}, "error", "error"},
      {E::Http{200, "decode: bad", nullptr}, "decode: bad", "decode: bad"},
      {E::Http{426, "update_required", nullptr}, "update_required", tr("Kelvra'nun yeni sürümünü yükleyin.")},
  };
  // Each error is printed with the failure, so it must be streamable.
  for (const Case& c : cases) {
    EXPECT_EQ(api_error_user_text(c.error), c.api_text) << c.error;
    EXPECT_EQ(pairing_error_user_text(c.error), c.pairing_text) << c.error;
  }
  EXPECT_EQ(user_error_text("too_many_attempts"), tr("Çok fazla hatalı deneme. Biraz sonra tekrar deneyin."));
  // Only an exact code maps; the code with words before it, or cut short, passes through
  // unchanged.
  EXPECT_EQ(user_error_text("x bağlantı hatası"), "x bağlantı hatası");
  EXPECT_EQ(user_error_text("bağlantı hatas"), "bağlantı hatas");
}

// The seconds come only from a string "message" of digits with an optional leading "+"; leading
// zeros drop ("007" gives 7) and the value must fit in 64 unsigned bits, so 18446744073709551615
// passes and one more falls back to 60. Spaces, signs other than "+", suffixes, numbers, an empty
// or missing message, or a non-object body all give 60.
TEST(ErrorTexts, RetryLaterTakesTheSecondsFromTheMessage) {
  struct Case {
    nlohmann::json body;
    std::string secs;
  } cases[] = {
      {{{"message", "42"}}, "42"},  {{{"message", "+42"}}, "42"},  {{{"message", "007"}}, "7"},
      {{{"message", "0"}}, "0"},    {{{"message", "-1"}}, "60"},   {{{"message", " 5"}}, "60"},
      {{{"message", "5 "}}, "60"},  {{{"message", "5s"}}, "60"},   {{{"message", 5}}, "60"},
      {{{"message", ""}}, "60"},    {{{"message", "+"}}, "60"},    {nlohmann::json::object(), "60"},
      {"42", "60"},                 {{{"message", "18446744073709551615"}}, "18446744073709551615"},
      {{{"message", "18446744073709551616"}}, "60"},
  };
  for (const Case& c : cases) {
    api::ApiError error = api::ApiError::Http{429, "retry_later", c.body};
    EXPECT_EQ(pairing_error_user_text(error),
              tr_args("Çok fazla hatalı deneme. {secs} saniye sonra tekrar deneyin.", {{"secs", c.secs}}))
        << c.body;
    // The general text keeps the raw code; only the pairing text gives a sentence.
    EXPECT_EQ(api_error_user_text(error), "retry_later");
  }
}

TEST(Releases, NewerThanTheAgentsOwnVersion) {
  struct Case {
    const char* version;
    bool newer;
  } cases[] = {
      {"v0.2.4", true},  {"V0.3.0", true},   {"0.2.3", false},      {"0.3", false},    {"0.2.3-beta", false},
      {"0.2.3+1", true}, {"", false},        {"  0.2.4\n", true},   {"vv1.0.0", true}, {"01.0.0", false},
      {"1.0.0-01", false}, {"0.2.2", false}, {"0.2.4-rc.1", true},  {"0.2.3.1", false}, {"1.0.0+", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_newer_release(c.version), c.newer) << c.version;
}

// Build metadata takes part in the order after the release itself: 1.0.0 < 1.0.0+1 < 1.0.0+01 <
// 1.0.0+2 < 1.0.0+a.
TEST(Releases, PrecedenceIncludesBuildMetadata) {
  // Each version orders strictly before the next.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",            "1.0.0+1",     "1.0.0+01",
                           "1.0.0+2",       "1.0.0+a",     "1.0.0+a.1",        "1.0.1"};
  // Each neighbouring pair is compared both ways, so a result that is not antisymmetric fails too.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = parse_release_version(ordered[i]);
    auto b = parse_release_version(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(compare_versions(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare_versions(*b, *a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
}

// Only objects with a string "email" yield a label, in input order; the paused suffix, with the
// email isolated, comes only for a boolean true, so "paused":"true" gives the plain address.
TEST(Members, LabelsOfMemberObjectsWithAnEmail) {
  const std::vector<nlohmann::json> members = {
      {{"email", "a@x"}, {"paused", true}}, {{"email", "b@x"}}, {{"name", "no email"}}, 5,
      {{"email", "c@x"}, {"paused", "true"}}, {{"email", 7}},
  };
  EXPECT_EQ(member_labels(members),
            (std::vector<std::string>{tr_args("{email} (duraklatıldı)", {{"email", isolated("a@x")}}), "b@x", "c@x"}));
}

}  // namespace
}  // namespace kelvra_agent::state
