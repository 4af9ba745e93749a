/*
 * Checks how the agent reads its start-up configuration: command-line options, the data and spool
 * folders derived from the environment, the backend settings file with its parse errors and
 * completeness checks, and the device description (computer name, OS version, install id).
 * FixedEnvironment and FixedSystem supply environment variables and system answers, so each case
 * controls every input the functions see. The key=value tests cover how quoted and escaped values
 * in system files are read back.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "kelvra/agent/main/agent_folders.hpp"
#include "kelvra/agent/main/device_description.hpp"
#include "kelvra/agent/main/service_settings.hpp"
#include "kelvra/agent/main/start_flags.hpp"
#include "fixed_environment.hpp"
#include "temp_dir.hpp"
#include "text_file.hpp"
#include "kelvra/core/util/read_file.hpp"

namespace kelvra_agent::main {
namespace {

using platform::FixedEnvironment;

using kelvra_test::write_file;

// start_hidden looks at every argument, argv[0] included, and accepts only the exact bytes
// "--hidden". Position does not matter, but any change of case or any suffix does.
TEST(StartHidden, OnlyTheExactArgumentCounts) {
  struct Case {
    std::vector<const char*> args;
    bool hidden;
  } cases[] = {
      {{"/usr/bin/kelvra-agent"}, false},
      {{"/usr/bin/kelvra-agent", "--hidden"}, true},
      {{"/usr/bin/kelvra-agent", "x", "--hidden", "y"}, true},
      {{"--hidden"}, true},
      {{"/usr/bin/kelvra-agent", "--Hidden"}, false},
      {{"/usr/bin/kelvra-agent", "--hidden=1"}, false},
      {{"/usr/bin/kelvra-agent", "--hidden\xff"}, false},
  };
  // The vector's data() gives the argv-shaped pointer array and the size becomes argc, as main
  // would pass them.
  for (const auto& c : cases) EXPECT_EQ(start_hidden(static_cast<int>(c.args.size()), c.args.data()), c.hidden);
}

// The first --help/-h or --version/-v decides the action, and no argument after it is examined.
// For example, "--version --bogus" ignores nothing, while "--bogus --help" lists "--bogus" as
// ignored. "--hidden -h --version" gives Help because -h comes first.
TEST(CommandLine, OptionsAreWholeArgumentsAndEveryOtherArgumentIsIgnored) {
  using Action = CommandLine::Action;
  using Ignored = std::vector<std::string>;
  struct Case {
    std::vector<const char*> args;
    bool automation_allowed;
    Action action;
    bool automation;
    Ignored ignored;
  } cases[] = {
      {{"/usr/bin/kelvra-agent"}, false, Action::Run, false, {}},
      {{"/usr/bin/kelvra-agent", "--hidden"}, false, Action::Run, false, {}},
      {{"--whatever-the-path-is"}, false, Action::Run, false, {}},
      {{"kelvra-agent", "--help"}, false, Action::Help, false, {}},
      {{"kelvra-agent", "--hidden", "--version"}, false, Action::Version, false, {}},
      {{"kelvra-agent", "--version", "--bogus"}, false, Action::Version, false, {}},
      {{"kelvra-agent", "--bogus", "--help"}, false, Action::Help, false, {"--bogus"}},
      // What a launcher or a desktop adds starts the agent all the same.
      {{"kelvra-agent", "--bogus"}, false, Action::Run, false, {"--bogus"}},
      {{"kelvra-agent", "--Hidden"}, false, Action::Run, false, {"--Hidden"}},
      {{"kelvra-agent", "--hidden=1"}, false, Action::Run, false, {"--hidden=1"}},
      // The short forms most programs give --help and --version.
      {{"kelvra-agent", "-h"}, false, Action::Help, false, {}},
      {{"kelvra-agent", "-v"}, false, Action::Version, false, {}},
      {{"kelvra-agent", "--hidden", "-h", "--version"}, false, Action::Help, false, {}},
      // Not a short form: a stranger.
      {{"kelvra-agent", "-hv"}, false, Action::Run, false, {"-hv"}},
      {{"kelvra-agent", "-H"}, false, Action::Run, false, {"-H"}},
      {{"kelvra-agent", "file.pdf", "--hidden", "%U"}, false, Action::Run, false, {"file.pdf", "%U"}},
      {{"kelvra-agent", ""}, false, Action::Run, false, {""}},
      // Only builds made with the tests let WebDriver drive the window.
      {{"kelvra-agent", "--automation"}, true, Action::Run, true, {}},
      {{"kelvra-agent", "--automation", "--hidden"}, true, Action::Run, true, {}},
      {{"kelvra-agent", "--automation"}, false, Action::Run, false, {"--automation"}},
  };
  for (const auto& c : cases) {
    // automation_allowed stands for a build made with the tests; without it "--automation" is just
    // another ignored argument.
    auto line = read_command_line(static_cast<int>(c.args.size()), c.args.data(), c.automation_allowed);
    std::string args;
    // Builds a bracketed list of the arguments so a failing case can be told apart in the output.
    for (const char* a : c.args) args += std::string(" [") + a + "]";
    EXPECT_EQ(line.action, c.action) << args;
    EXPECT_EQ(line.automation, c.automation) << args;
    EXPECT_EQ(line.ignored, c.ignored) << args;
  }
}

TEST(CommandLine, HelpListsTheOptionsAndSaysThatOtherArgumentsAreIgnored) {
  const std::string help = help_text("kelvra-agent");
  // rfind with position 0 only matches at the very start, so this checks that the help begins with
  // the usage line.
  EXPECT_EQ(help.rfind("Usage: kelvra-agent [OPTION]\n", 0), 0u) << help;
  for (const char* option : {"\n  --hidden ", "\n  -v, --version ", "\n  -h, --help "}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
  EXPECT_NE(help.find("Other arguments are ignored."), std::string::npos) << help;
  // The test-only option never appears in the help.
  EXPECT_EQ(help.find("--automation"), std::string::npos);
  EXPECT_EQ(version_text(), "kelvra-agent 0.2.3\n");
}

// With no HOME variable, the home taken from database_home is used for both folders.
TEST(AgentFolders, FollowHomeAndXdgRules) {
  FixedEnvironment env;
  env.database_home = "/home/db";
  auto folders = agent_folders(env);
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->data_dir, "/home/db/.local/share/Kelvra");
  EXPECT_EQ(folders->spool_dir, "/home/db/.cache/Kelvra/spool");

  env.variables["HOME"] = "";  // empty counts as unset
  EXPECT_EQ(agent_folders(env)->data_dir, "/home/db/.local/share/Kelvra");

  env.variables["HOME"] = "/home/me";
  env.variables["XDG_DATA_HOME"] = "/xdg/data";
  // An absolute XDG_DATA_HOME replaces HOME/.local/share. A relative XDG_CACHE_HOME is skipped, so
  // the spool falls back to HOME/.cache/Kelvra/spool.
  env.variables["XDG_CACHE_HOME"] = "relative/cache";  // not absolute: ignored
  EXPECT_EQ(agent_folders(env)->data_dir, "/xdg/data/Kelvra");
  EXPECT_EQ(agent_folders(env)->spool_dir, "/home/me/.cache/Kelvra/spool");
}

// The data folder is checked first. Its error hides the cache error until XDG_DATA_HOME supplies a
// data folder.
TEST(AgentFolders, NoHomeIsAClearError) {
  FixedEnvironment env;
  auto folders = agent_folders(env);
  ASSERT_FALSE(folders);
  EXPECT_EQ(folders.error().message, "no local data dir");

  env.variables["XDG_DATA_HOME"] = "/xdg/data";
  folders = agent_folders(env);
  ASSERT_FALSE(folders);
  EXPECT_EQ(folders.error().message, "no cache dir");
}

TEST(AgentFolders, CreatedWithParentsAndUnwritableParentIsAnError) {
  kelvra_test::TempDir dir;
  AgentFolders folders{dir / "a/b/Kelvra", dir / "c/Kelvra/spool"};
  // Missing parents such as a/b are created. The second call shows that folders which already
  // exist are not an error.
  ASSERT_TRUE(create_agent_folders(folders));
  ASSERT_TRUE(create_agent_folders(folders));  // existing folders are fine
  EXPECT_TRUE(std::filesystem::is_directory(folders.spool_dir));

  write_file(dir / "file", "x");
  // A regular file where a parent folder should be makes creation fail with a non-empty message.
  auto failed = create_agent_folders({dir / "file/Kelvra", dir / "spool"});
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().message.empty());
}

// An object is accepted with its members in any order and extra members ignored, and so is a
// two-element array of url then key. A missing member, trailing text, a duplicate, a wrong type, a
// wrong array length, null or empty input are all refused with the same message.
TEST(ServiceSettings, ParsesTheTwoMembersOrRefusesWithOneMessage) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"supabase_url":"https://x.example","anon_key":"k"})", true},
      {R"( {"anon_key":"k","supabase_url":"https://x.example","extra":[1]} )", true},
      {R"(["https://x.example","k"])", true},
      {R"({"supabase_url":"https://x.example"})", false},
      {"", false},
      {R"({"supabase_url":"u","anon_key":"k"} trailing)", false},
      {R"({"supabase_url":"u","anon_key":"k","anon_key":"k2"})", false},
      {R"({"supabase_url":1,"anon_key":"k"})", false},
      {R"(["u"])", false},
      {R"(["u","k","x"])", false},
      {R"(null)", false},
  };
  // 100,000 nested brackets inside an ignored member are still refused.
  const std::string deep = R"({"supabase_url":"u","anon_key":"k","extra":)" + std::string(100'000, '[') +
                           std::string(100'000, ']') + "}";
  EXPECT_FALSE(parse_backend_config(deep));
  for (const auto& c : cases) {
    auto config = parse_backend_config(c.text);
    EXPECT_EQ(bool(config), c.ok) << c.text;
    if (!config) {
      EXPECT_EQ(config.error().message, "invalid config.json") << c.text;
    }
  }
  auto config = parse_backend_config(R"(["https://x.example","k"])");
  EXPECT_EQ(config->supabase_url, "https://x.example");
  EXPECT_EQ(config->anon_key, "k");
}

// The cause names the first fault met when reading left to right. In the second case the integer
// for anon_key comes before the duplicate, so the type error wins. In the third case the duplicate
// comes first.
TEST(ServiceSettings, TheCauseNamesTheFirstFaultInTheText) {
  struct Case {
    const char* text;
    const char* cause;
  } cases[] = {
      {R"({"supabase_url":true,"anon_key":1})", "invalid type: boolean `true`, expected a string"},
      {R"({"anon_key":1,"anon_key":"k","supabase_url":"u"})", "invalid type: integer `1`, expected a string"},
      {R"({"anon_key":"k","anon_key":1,"supabase_url":"u"})", "duplicate field `anon_key`"},
      {R"({"anon_key":2})", "invalid type: integer `2`, expected a string"},
      {R"({"anon_key":"k"})", "missing field `supabase_url`"},
      {R"(["u",3])", "invalid type: integer `3`, expected a string"},
      {R"("u")", "invalid type: string \"u\", expected struct BackendConfig"},
  };
  for (const auto& c : cases) {
    auto config = parse_backend_config(c.text);
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().message, "invalid config.json") << c.text;
    EXPECT_EQ(config.error().cause, c.cause) << c.text;
  }
}

TEST(ServiceSettings, MissingOrUnreadableFileGivesTheBuiltInDefaults) {
  kelvra_test::TempDir dir;
  bool from_file = true;
  // A missing file yields the built-in settings and sets the optional from_file flag to false.
  EXPECT_EQ(*read_backend_config(dir.path(), &from_file), built_in_backend_config());
  EXPECT_FALSE(from_file);
  // A folder named config.json cannot be read either, so the defaults apply again.
  std::filesystem::create_directory(dir / "config.json");  // a folder cannot be read as a file
  EXPECT_EQ(*read_backend_config(dir.path()), built_in_backend_config());
}

TEST(ServiceSettings, FileIsReadFromTheDataFolder) {
  kelvra_test::TempDir dir;
  write_file(dir / "config.json", R"({"supabase_url":"https://p.example/","anon_key":"a.b.c"})");
  auto config = read_backend_config(dir.path());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->supabase_url, "https://p.example/");
  bool from_file = false;
  ASSERT_TRUE(read_backend_config(dir.path(), &from_file));
  EXPECT_TRUE(from_file);
  // An existing but empty file is not replaced by defaults. It is an error whose cause starts with
  // the file's path and a colon.
  write_file(dir / "config.json", "");
  auto empty = read_backend_config(dir.path());
  ASSERT_FALSE(empty);
  // The window's title line, then which file and what is wrong with it.
  EXPECT_EQ(empty.error().message, "invalid config.json");
  const std::string cause = empty.error().cause.value_or("");
  EXPECT_TRUE(cause.starts_with((dir / "config.json").string() + ": ")) << cause;
  EXPECT_NE(cause.find("unexpected end of input"), std::string::npos) << cause;
  // A byte-order mark is not white space.
  write_file(dir / "config.json", "\xEF\xBB\xBF{\"supabase_url\":\"https://p.example/\",\"anon_key\":\"a\"}");
  EXPECT_FALSE(read_backend_config(dir.path()));
}

TEST(ServiceSettings, IncompleteSettingsNameTheSettingAndWhy) {
  struct Case {
    kelvra_core::api::BackendConfig config;
    std::optional<std::string> reason;
  } cases[] = {
      {{"https://p.example", "key"}, std::nullopt},
      {{"http://127.0.0.1:8443", "key"},
       R"(Setup isn't complete: supabase_url "http://127.0.0.1:8443" is not an https:// address (in /d/config.json))"},
      {{"HTTPS://p.example", "key"},
       R"(Setup isn't complete: supabase_url "HTTPS://p.example" is not an https:// address (in /d/config.json))"},
      {{"", "key"}, "Setup isn't complete: supabase_url is empty (in /d/config.json)"},
      {{"", ""}, "Setup isn't complete: supabase_url is empty (in /d/config.json)"},
      {{"https://p.example", ""}, "Setup isn't complete: anon_key is empty (in /d/config.json)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(incomplete_setup_reason(c.config, "in /d/config.json"), c.reason) << c.config.supabase_url;
  }
}

// Returns whichever computer name and product version the test set; unset ones stay absent.
class FixedSystem final : public platform::SystemInfo {
 public:
  std::optional<std::string> name, version;
  std::optional<std::string> computer_name() const override { return name; }
  std::optional<std::string> product_version() const override { return version; }
};

// Sources in order are COMPUTERNAME, then the system's computer name, then HOSTNAME. A
// COMPUTERNAME that is present is taken untrimmed, and an empty one stops the search with no
// result. A rejected COMPUTERNAME falls through to the system name, which is trimmed. A system
// name of only white space also ends the search without trying HOSTNAME.
TEST(DeviceDescription, ComputerNameSourcesInOrder) {
  struct Case {
    std::optional<std::string> computername, system, hostname, expected;
  } cases[] = {
      {"Office PC ", "sys", "host", "Office PC "},  // taken unchanged
      {"", "sys", "host", std::nullopt},           // empty: absent, no later source
      {std::string("bad\xff"), "  My Mac \n", "host", "My Mac"},
      {std::nullopt, std::nullopt, "host", "host"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "\n", "host", std::nullopt},
  };
  for (const auto& c : cases) {
    FixedEnvironment env;
    if (c.computername) env.variables["COMPUTERNAME"] = *c.computername;
    if (c.hostname) env.variables["HOSTNAME"] = *c.hostname;
    FixedSystem system;
    system.name = c.system;
    EXPECT_EQ(computer_name(env, system), c.expected);
  }
}

// No system answer gives no version. Otherwise "Linux " is put before the trimmed answer, so an
// empty answer still yields "Linux ".
TEST(DeviceDescription, OsVersionIsTrimmedAndAbsentWithoutAnAnswer) {
  FixedSystem system;
  EXPECT_EQ(os_version(system), std::nullopt);
  system.version = "12\n";
  EXPECT_EQ(os_version(system), "Linux 12");
  system.version = "";
  EXPECT_EQ(os_version(system), "Linux ");
}

TEST(DeviceDescription, NewInstallIdIsAVersion4Uuid) {
  // Lowercase hex in 8-4-4-4-12 groups, with 4 as the version digit and 8, 9, a or b as the
  // variant digit.
  std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string first = new_install_id();
  EXPECT_TRUE(std::regex_match(first, uuid)) << first;
  EXPECT_NE(first, new_install_id());
}

// A new id is written with no line end, and later calls return the stored one.
TEST(DeviceDescription, InstallIdIsCreatedOnceAndTrimmedWithoutRewriting) {
  kelvra_test::TempDir dir;
  auto created = load_or_create_install_id(dir.path());
  ASSERT_TRUE(created);
  EXPECT_EQ(*kelvra_core::util::read_file(dir / "install_id"), *created);  // no line end
  EXPECT_EQ(*load_or_create_install_id(dir.path()), *created);

  // A stored value is trimmed when read but left unchanged on disk, even if it is not a UUID.
  write_file(dir / "install_id", "  not-a-uuid\n");
  EXPECT_EQ(*load_or_create_install_id(dir.path()), "not-a-uuid");
  EXPECT_EQ(*kelvra_core::util::read_file(dir / "install_id"), "  not-a-uuid\n");

  // A file holding only white space counts as no id: a fresh 36-character id is created and
  // written in its place.
  write_file(dir / "install_id", " \n\t");
  auto renewed = load_or_create_install_id(dir.path());
  EXPECT_EQ(renewed->size(), 36u);
  EXPECT_EQ(*kelvra_core::util::read_file(dir / "install_id"), *renewed);
}

TEST(DeviceDescription, UnwritableInstallIdEndsSetUp) {
  kelvra_test::TempDir dir;
  // The trailing empty element makes the path end in a separator, so a folder named install_id is
  // created where the file should go.
  std::filesystem::create_directory(dir / "install_id" / "");  // a folder where the file belongs
  auto id = load_or_create_install_id(dir.path());
  ASSERT_FALSE(id);
  EXPECT_FALSE(id.error().message.empty());
}

// hostname and suggested_name both come from the computer name, and agent_version matches the
// version text.
TEST(DeviceDescription, DescribesThisComputer) {
  kelvra_test::TempDir dir;
  FixedEnvironment env;
  env.variables["COMPUTERNAME"] = "Desk";
  FixedSystem system;
  system.version = "12";
  auto device = describe_device(dir.path(), env, system);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->platform, "linux");
  EXPECT_EQ(device->hostname, "Desk");
  EXPECT_EQ(device->suggested_name, "Desk");
  EXPECT_EQ(device->os_version, "Linux 12");
  EXPECT_EQ(device->agent_version, "0.2.3");
  EXPECT_EQ(device->install_id.size(), 36u);
}

TEST(SystemInfo, KeyValueFilesLoseTheirQuotes) {
  std::string text = "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_HOSTNAME='Desk One'\n";
  EXPECT_EQ(platform::key_value_file_entry(text, "VERSION_ID"), "12");
  EXPECT_EQ(platform::key_value_file_entry(text, "PRETTY_HOSTNAME"), "Desk One");
  // The key must match whole, so "ID" does not pick up VERSION_ID.
  EXPECT_EQ(platform::key_value_file_entry(text, "ID"), std::nullopt);
}

// Inside double quotes, a backslash is dropped only before a quote, a backslash, $ or a backtick.
// Single quotes keep everything literally. Outside quotes, a backslash escapes the next character.
// An unclosed quote is kept as written, and "" gives an empty value.
TEST(SystemInfo, ValuesAreUnescapedAsSystemdWritesThem) {
  struct Case {
    std::string written, value;
  } cases[] = {
      {R"("Ali's \"Mac\"")", R"(Ali's "Mac")"},
      {R"("C:\\dir \$HOME \`x\`")", R"(C:\dir $HOME `x`)"},
      {R"("a\b")", R"(a\b)"},  // other backslashes stay inside double quotes
      {R"('it\s')", R"(it\s)"},
      {R"(Plain\ name)", "Plain name"},
      {R"("unclosed)", R"("unclosed)"},
      {R"("")", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::key_value_file_entry("PRETTY_HOSTNAME=" + c.written + "\n", "PRETTY_HOSTNAME"), c.value)
        << c.written;
  }
}

}  // namespace
}  // namespace kelvra_agent::main
