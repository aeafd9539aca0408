/*
 * Tests for loading, checking, encoding and saving the program's settings. Most tests either write
 * text into a fresh TempDir and read it with LoadConfig, or feed text to DecodeConfig directly.
 * Accepted results are usually encoded with EncodeConfig and decoded again, so what is written
 * must read back as an equal Config. Refusals are checked by their exact error text or its prefix.
 * Two tests set the process umask to 022 so new-file modes are predictable, and restore it
 * afterwards.
 */
#include "config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "files.h"
#include "test_util.h"

namespace cutledger {
namespace {

using testing::TempDir;

// Binary mode writes the bytes unchanged. The stream is a temporary, so it is flushed and closed
// at the end of this statement, before any caller reads the file. An existing file is truncated.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Always uses the name config.json, so a second call in the same folder replaces the first file.
Result<Config> loadText(const TempDir& dir, const std::string& text) {
  writeText(dir / "config.json", text);
  return LoadConfig(dir / "config.json");
}

// Only atem_ip and cameras are given; every other field shows its default. tsl_port stays 0 here,
// while a TSL source gets 40001 (see TslGetsDefaultPortAndKeepsUnusedAddress).
TEST(LoadConfig, FillsDefaultsForAtem) {
  TempDir dir;
  auto c = loadText(dir, R"({"atem_ip": "10.0.0.5", "cameras": [{"id": 1, "name": "Cam 1"}]})");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->Source, "atem");
  EXPECT_EQ(c->AtemIP, "10.0.0.5");
  EXPECT_EQ(c->MEBlock, 1);
  EXPECT_EQ(c->TslPort, 0);
  EXPECT_EQ(c->OutputDir, "./stats");
  EXPECT_EQ(c->WebPort, 8080);
  EXPECT_EQ(c->ResetTime, "");
  ASSERT_TRUE(c->Cameras);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*c->Cameras, (std::vector<CameraConfig>{{1, "Cam 1"}}));
}

// What an ATEM source counts as on air: "program" unless the file says
// "visible", which goes with ME block 1 only; written only when not "program".
TEST(LoadConfig, OnAirRule) {
  // Each case carries one camera, so the camera requirement passes and only on_air decides the
  // outcome.
  const std::string cameras = R"("cameras": [{"id": 1, "name": "Cam 1"}])";
  struct Case {
    std::string file;
    // Empty onAir means the file must be refused with exactly this message.
    std::string onAir;  // empty: refused
    std::string error;
  } cases[] = {
      {R"({"atem_ip": "a", )" + cameras + "}", "program", ""},
      {R"({"atem_ip": "a", "on_air": null, )" + cameras + "}", "program", ""},
      {R"({"atem_ip": "a", "on_air": "visible", )" + cameras + "}", "visible", ""},
      {R"({"atem_ip": "a", "ON_AIR": "visible", "me_block": 1, )" + cameras + "}", "visible", ""},
      {R"({"atem_ip": "a", "on_air": "visible", "me_block": 2, )" + cameras + "}", "",
       "on_air \"visible\" needs me_block 1 (the switcher's tally shows only the main program "
       "output), not 2"},
      {R"({"atem_ip": "a", "on_air": "Visible", )" + cameras + "}", "",
       "on_air must be \"program\" or \"visible\", not \"Visible\""},
      {R"({"atem_ip": "a", "on_air": 1, )" + cameras + "}", "",
       "parsing config: on_air: expected a string, found an integer"},
      // A TSL source has no use for it: dropped on loading, as saving drops it.
      {R"({"source": "tsl", "on_air": "visible", "me_block": 2, )" + cameras + "}", "program", ""},
  };
  // Refused cases stop at the message. Accepted ones are also encoded and decoded again, so the
  // on_air rule holds across a save and reload.
  for (const Case& c : cases) {
    auto config = DecodeConfig(c.file);
    if (c.onAir.empty()) {
      ASSERT_FALSE(config) << c.file;
      EXPECT_EQ(config.error().message, c.error) << c.file;
      continue;
    }
    ASSERT_TRUE(config) << c.file << ": " << config.error().message;
    EXPECT_EQ(config->OnAir, c.onAir) << c.file;
    std::string text = EncodeConfig(*config);
    // Example: the TSL case loads "program" and its text must not mention on_air at all. The atem
    // "visible" cases must write it.
    bool written = config->Source == "atem" && c.onAir == "visible";
    EXPECT_EQ(text.find("\"on_air\": \"visible\"") != std::string::npos, written) << text;
    // This second search catches any other form of the key, such as a written "program".
    EXPECT_EQ(text.find("on_air") != std::string::npos, written) << text;
    // When on_air was not written, reading it back must still give "program", the default.
    auto again = DecodeConfig(text);
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(again->OnAir, c.onAir) << text;
  }
}

// me_block -2 would be refused by CheckMEBlock. It is kept here because the TSL source does not
// check atem_ip or me_block, and the values survive loading unchanged.
TEST(LoadConfig, TslGetsDefaultPortAndKeepsUnusedAddress) {
  TempDir dir;
  auto c =
      loadText(dir, R"({"source": "tsl", "atem_ip": "x", "me_block": -2, "cameras": [{"id": 3}]})");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->TslPort, 40001);
  EXPECT_EQ(c->AtemIP, "x");
  EXPECT_EQ(c->MEBlock, -2);
}

// Keys match without regard to letter case, and a later key overrides an earlier one. SOURCE "tsl"
// beats Source "atem", web_port 9001 beats WEB_PORT 9000, and name "b" beats Name "a". The unknown
// "extra" key and its nested values are skipped.
TEST(LoadConfig, KeysIgnoreLetterCaseAndTheLaterDuplicateWins) {
  TempDir dir;
  auto c = loadText(dir, R"({"Source": "atem", "SOURCE": "tsl", "WEB_PORT": 9000, "Tsl_Port": 5,
      "extra": {"nested": [1, 2]}, "cameras": [{"ID": 7, "Name": "a", "name": "b"}],
      "web_port": 9001})");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->Source, "tsl");
  EXPECT_EQ(c->WebPort, 9001);
  EXPECT_EQ(c->TslPort, 5);
  EXPECT_EQ(*c->Cameras, (std::vector<CameraConfig>{{7, "b"}}));
}

// null leaves a field at its default: source becomes "atem" and web_port 8080. A null camera entry
// still counts as a camera, with id 0 and no name.
TEST(LoadConfig, NullKeepsTheZeroValue) {
  TempDir dir;
  auto c = loadText(
      dir, R"({"source": null, "atem_ip": "h", "web_port": null, "cameras": [null, {"id": 2}]})");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->Source, "atem");
  EXPECT_EQ(c->WebPort, 8080);
  EXPECT_EQ(*c->Cameras, (std::vector<CameraConfig>{{0, ""}, {2, ""}}));
}

// Only the start of each message is compared, since some go on with detail such as a column. Type
// errors come before the other checks: {"me_block": "1"} has no cameras, yet it reports the type
// error.
TEST(LoadConfig, Failures) {
  struct Case {
    const char* text;
    const char* wantPrefix;
  } cases[] = {
      {R"({"source": "ATEM", "atem_ip": "h", "cameras": [{"id": 1}]})",
       R"(unknown source "ATEM" (supported: "atem", "tsl", "vmix", "obs"))"},
      {R"({"source": "t\"s\nl", "cameras": [{"id": 1}]})", R"(unknown source "t\"s\nl")"},
      {R"({"tsl_port": 40001, "cameras": [{"id": 1}]})",
       R"(atem_ip is required when source is "atem")"},
      {R"({"atem_ip": "h", "cameras": []})", "at least one camera must be configured"},
      {R"({"atem_ip": "h"})", "at least one camera must be configured"},
      {R"({"atem_ip": "h", "cameras": null})", "at least one camera must be configured"},
      {R"({"web_port": "8080", "atem_ip": "h", "cameras": [{"id": 1}]})",
       "parsing config: web_port: expected an integer, found a string"},
      {R"({"me_block": "1"})", "parsing config: me_block: expected an integer"},
      {R"({"tsl_port": 1.5})", "parsing config: tsl_port: expected an integer, found number 1.5"},
      {R"({"tsl_port": 1e3})", "parsing config: tsl_port: expected an integer, found number 1e3"},
      {R"({"web_port": 9223372036854775808})", "parsing config: web_port: integer out of range"},
      {R"({"web_port": 99999999999999999999999})", "parsing config: web_port: expected an integer"},
      {R"({"cameras": {"id": 1}})", "parsing config: cameras: expected an array, found an object"},
      {R"({"cameras": [{"id": "1"}]})", "parsing config: cameras[0].id: expected an integer"},
      {R"({"cameras": [5]})", "parsing config: cameras[0]: expected an object, found an integer"},
      {R"({"source": 1})", "parsing config: source: expected a string, found an integer"},
      {"[1]", "parsing config: config: expected an object, found an array"},
      {"{\n  \"source\": \"atem\",\n  oops\n}", "parsing config: line 3, column"},
      {R"({"atem_ip": "h"} trailing)", "parsing config: line 1"},
      {"", "parsing config: line 1"},
  };
  // A fresh folder per case, so no file from an earlier case remains.
  for (const auto& c : cases) {
    TempDir dir;
    auto r = loadText(dir, c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message.starts_with(c.wantPrefix))
        << c.text << "\n  got: " << r.error().message;
  }
}

// Levels of nesting counted with the outer object as the first.
std::string nested(const std::string& open, const std::string& close, size_t levels) {
  // The outer object is level 1, so levels-1 openers are added. For levels 3 with "[", the result
  // is {..., "extra": [[0]]}, which is the object plus two arrays. A tsl source avoids needing
  // atem_ip.
  std::string text = R"({"source": "tsl", "cameras": [{"id": 1}], "extra": )";
  for (size_t i = 1; i < levels; ++i) text += open;
  text += "0";
  for (size_t i = 1; i < levels; ++i) text += close;
  return text + "}";
}

// 512 levels load and 513 are refused, for arrays and for objects alike. The million unclosed
// brackets must give the depth error, not a syntax error at the end, so depth is refused as soon
// as it is passed.
TEST(LoadConfig, NestingBeyond512LevelsIsRefused) {
  struct Case {
    std::string text;
    bool loads;
  } cases[] = {
      {nested("[", "]", 512), true},
      {nested("{\"a\":", "}", 512), true},
      {nested("[", "]", 513), false},
      {nested("{\"a\":", "}", 513), false},
      // Deep enough to exhaust the stack if the tree were ever built and freed.
      {nested("[", "]", 400000), false},
      {"{\"cameras\": " + std::string(1000000, '['), false},
  };
  for (const auto& c : cases) {
    auto r = DecodeConfig(c.text);
    EXPECT_EQ(r.has_value(), c.loads) << c.text.size() << ": " << (r ? "" : r.error().message);
    // The message is compared only when the text was refused; an unexpected load is already
    // reported by the check above.
    if (!c.loads && !r) {
      EXPECT_EQ(r.error().message, "parsing config: nesting deeper than 512 levels")
          << c.text.size();
    }
  }
}

// A missing file and a folder both fail with the "reading config: " prefix. The missing file also
// carries the system's text for a file that does not exist.
TEST(LoadConfig, ReadFailuresAreWrapped) {
  TempDir dir;
  auto missing = LoadConfig(dir / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("reading config: ")) << missing.error().message;
  EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos);
  auto folder = LoadConfig(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().message.starts_with("reading config: ")) << folder.error().message;
}

TEST(SaveConfig, WritesEveryKeyInOrderWithoutFinalNewline) {
  TempDir dir;
  Config c;
  c.Source = "atem";
  c.AtemIP = "192.168.10.240";
  c.MEBlock = 1;
  c.Cameras = std::vector<CameraConfig>{{1, "A&B"}, {2, "<Cam>"}};
  c.ResetTime = "06:00";
  c.OutputDir = "./stats";
  c.WebPort = 8080;
  ASSERT_TRUE(SaveConfig(dir / "c.json", c));
  EXPECT_EQ(*ReadFile(dir / "c.json"),
            "{\n"
            "  \"source\": \"atem\",\n"
            "  \"atem_ip\": \"192.168.10.240\",\n"
            "  \"me_block\": 1,\n"
            "  \"tsl_port\": 0,\n"
            "  \"cameras\": [\n"
            "    {\n"
            "      \"id\": 1,\n"
            "      \"name\": \"A\\u0026B\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": 2,\n"
            "      \"name\": \"\\u003cCam\\u003e\"\n"
            "    }\n"
            "  ],\n"
            "  \"reset_time\": \"06:00\",\n"
            "  \"output_dir\": \"./stats\",\n"
            "  \"web_port\": 8080\n"
            "}");
  auto back = LoadConfig(dir / "c.json");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

// Cameras is optional. Never set encodes as null and set-but-empty as [], and loading refuses both
// (see Failures).
TEST(SaveConfig, EmptyAndNeverSetCameraLists) {
  Config c;
  EXPECT_NE(EncodeConfig(c).find("\"cameras\": null,"), std::string::npos);
  c.Cameras = std::vector<CameraConfig>{};
  EXPECT_NE(EncodeConfig(c).find("\"cameras\": [],"), std::string::npos);
}

// Atem_IP is matched despite its case. On save, the unknown key "bogus" is gone and the defaults
// are written out in full.
TEST(SaveConfig, LoadThenSaveWritesDefaultsAndDropsUnknownKeys) {
  TempDir dir;
  writeText(dir / "c.json", R"({"Atem_IP": "h", "bogus": 1, "cameras": [{"id": 1, "name": "x"}]})");
  auto c = LoadConfig(dir / "c.json");
  ASSERT_TRUE(c);
  ASSERT_TRUE(SaveConfig(dir / "c.json", *c));
  auto text = *ReadFile(dir / "c.json");
  EXPECT_EQ(text.find("bogus"), std::string::npos);
  EXPECT_NE(text.find("\"output_dir\": \"./stats\""), std::string::npos);
  EXPECT_NE(text.find("\"web_port\": 8080"), std::string::npos);
}

// Keys of another source are dropped on loading, as saving drops them: what a
// reload of the saved file gives equals what was loaded.
TEST(DecodeConfig, KeysOfAnotherSourceAreDroppedOnLoading) {
  // One atem file carrying obs, vmix and TSL keys, and one TSL file carrying on_air and a vmix
  // key. None of those keys may survive loading.
  const char* texts[] = {
      R"({"source": "atem", "atem_ip": "10.0.0.5", "cameras": [{"id": 1, "name": "A"}],)"
      R"( "obs_port": 8079, "obs_host": "h", "vmix_port": 1, "tsl_senders": ["10.0.0.9"]})",
      R"({"source": "tsl", "cameras": [{"id": 1, "name": "A"}], "on_air": "visible",)"
      R"( "vmix_host": "h"})",
  };
  for (const char* text : texts) {
    auto loaded = DecodeConfig(text);
    ASSERT_TRUE(loaded) << text << ": " << loaded.error().message;
    // Compared with a default-built Config rather than a fixed number, so the test follows the
    // default.
    EXPECT_EQ(loaded->ObsPort, Config{}.ObsPort) << text;
    EXPECT_EQ(loaded->VmixHost, "") << text;
    EXPECT_TRUE(loaded->TslSenders.empty()) << text;
    // Decoding the encoded text must give a Config equal to the loaded one, field by field.
    auto again = DecodeConfig(EncodeConfig(*loaded));
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(*again, *loaded) << text;
  }
}

// Files as the wizard of the first file format wrote them: loading and
// writing back gives the same bytes, and no key of a later setting appears.
TEST(SaveConfig, FirstFormatFilesAreWrittenBackByteForByte) {
  // Both texts are exactly what the encoder writes for an atem and a TSL source. Byte-for-byte
  // equality means no vMix, OBS, on_air or listen-address key is added when those settings are
  // unset.
  const char* files[] = {
      "{\n  \"source\": \"atem\",\n  \"atem_ip\": \"10.0.0.5\",\n  \"me_block\": 2,\n"
      "  \"tsl_port\": 40001,\n  \"cameras\": [\n    {\n      \"id\": 1,\n"
      "      \"name\": \"Wide\"\n    }\n  ],\n  \"reset_time\": \"06:05\",\n"
      "  \"output_dir\": \"./stats\",\n  \"web_port\": 8080\n}",
      "{\n  \"source\": \"tsl\",\n  \"atem_ip\": \"\",\n  \"me_block\": 1,\n"
      "  \"tsl_port\": 40002,\n  \"cameras\": [\n    {\n      \"id\": 3,\n"
      "      \"name\": \"\"\n    }\n  ],\n  \"reset_time\": \"\",\n"
      "  \"output_dir\": \"/var/lib/cutledger/stats\",\n  \"web_port\": 9000\n}",
  };
  for (const char* text : files) {
    auto c = DecodeConfig(text);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(EncodeConfig(*c), text);
  }
}

// A vMix file carries its own keys after the first format's; another source's
// file never does, and a vMix file needs its address.
TEST(SaveConfig, NewKeysOnlyForTheSourceThatUsesThem) {
  // vmix_port defaults to 8099 when absent. Both vMix keys go after web_port, the last key of the
  // first format.
  auto vmix =
      DecodeConfig(R"({"source": "vmix", "vmix_host": "10.0.0.7", "cameras": [{"id": 1}]})");
  ASSERT_TRUE(vmix) << vmix.error().message;
  EXPECT_EQ(vmix->VmixPort, 8099);
  std::string text = EncodeConfig(*vmix);
  EXPECT_TRUE(text.ends_with(
      "\"web_port\": 8080,\n  \"vmix_host\": \"10.0.0.7\",\n  \"vmix_port\": 8099\n}"))
      << text;
  EXPECT_EQ(*DecodeConfig(text), *vmix);

  // The same record with source "atem" must write no key containing "vmix".
  Config atem = *vmix;
  atem.Source = "atem";
  EXPECT_EQ(EncodeConfig(atem).find("vmix"), std::string::npos);

  auto missing = DecodeConfig(R"({"source": "vmix", "cameras": [{"id": 1}]})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, R"(vmix_host is required when source is "vmix")");
}

// An OBS file carries its three keys after the first format's, the password
// as typed (white space and all, or empty), and reads back as it was written.
TEST(SaveConfig, ObsKeysRoundTripWithAndWithoutAPassword) {
  // Shared start of each file; obs_port defaults to 4455 when absent.
  const std::string head = R"({"source": "obs", "obs_host": "studio-pc", "cameras": [{"id": 1}], )";
  struct Case {
    std::string file;
    int64_t port;
    std::string password;
  } cases[] = {
      {head + R"("obs_password": ""})", 4455, ""},
      {head + R"("obs_port": 4460})", 4460, ""},
      {head + R"("obs_password": " s3cret pass "})", 4455, " s3cret pass "},
  };
  for (const auto& [file, port, password] : cases) {
    SCOPED_TRACE(file);
    auto obs = DecodeConfig(file);
    ASSERT_TRUE(obs) << obs.error().message;
    EXPECT_EQ(obs->ObsPort, port);
    EXPECT_EQ(obs->ObsPassword, password);
    const std::string text = EncodeConfig(*obs);
    // The doubled closing brace is fmt's escape for one literal "}". The password is inserted
    // unescaped, which matches only because these passwords hold no character that JSON escapes.
    EXPECT_TRUE(
        text.ends_with(fmt::format("\"web_port\": 8080,\n  \"obs_host\": \"studio-pc\",\n"
                                   "  \"obs_port\": {},\n  \"obs_password\": \"{}\"\n}}",
                                   port, password)))
        << text;
    EXPECT_EQ(*DecodeConfig(text), *obs);
    // Encoding what was decoded gives the same bytes again, so a second save changes nothing.
    EXPECT_EQ(EncodeConfig(*DecodeConfig(text)), text);

    Config atem = *obs;
    atem.Source = "atem";
    EXPECT_EQ(EncodeConfig(atem).find("obs"), std::string::npos);
  }
  auto missing = DecodeConfig(R"({"source": "obs", "obs_password": "x", "cameras": [{"id": 1}]})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, R"(obs_host is required when source is "obs")");
}

// A file that holds a password is closed to other users: one they could read
// becomes readable by its owner only, one already closed to them keeps its
// group's access (a service's group reads it); a file without one keeps its
// bits (new: 0644 under umask 022).
TEST(SaveConfig, AFileHoldingAPasswordIsPrivate) {
  // before is the file's mode prior to saving, or -1 for no file. want is the mode expected
  // afterwards.
  struct Case {
    const char* name;
    int before;  // -1: no file yet
    std::string source;
    std::string password;
    unsigned want;
  } cases[] = {
      {"new, no password", -1, "obs", "", 0644},
      {"new, password", -1, "obs", "pw", 0600},
      {"0644 gets a password", 0644, "obs", "pw", 0600},
      {"0664 gets a password", 0664, "obs", "pw", 0600},
      {"0700 keeps the owner's bits", 0700, "obs", "pw", 0700},
      {"0640 keeps its group's access", 0640, "obs", "pw", 0640},
      {"0660 keeps its group's access", 0660, "obs", "pw", 0660},
      {"0604 loses the group's too", 0604, "obs", "pw", 0600},
      {"0644 without a password stays", 0644, "obs", "", 0644},
      {"0600 after the password went stays", 0600, "obs", "", 0600},
      {"another source writes no password", 0644, "tsl", "pw", 0644},
  };
  // With umask 022 a newly created file gets 0644.
  const mode_t old = umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "config.json";
    if (c.before >= 0) {
      writeText(path, "{}");
      // writeText creates the file under the umask, so the wanted starting mode is set afterwards.
      chmod(path.c_str(), static_cast<mode_t>(c.before));
    }
    Config config;
    config.Source = c.source;
    config.ObsHost = "h";
    config.ObsPassword = c.password;
    ASSERT_TRUE(SaveConfig(path, config));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The 07777 mask keeps the permission bits together with setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, c.want);
    // Worked cases: 0664 has others reading, so it becomes 0600; 0640 has no access for others, so
    // the group keeps read; 0604 lets others read, so the group loses its bits too. A "tsl" source
    // writes no password, so its mode stays.
    EXPECT_EQ(ReadFile(path)->find("pw") != std::string::npos,
              c.source == "obs" && !c.password.empty());
  }
  umask(old);
}

// The listen addresses and the sender list are written only once set, and for
// the source that uses them (web_bind for every source); they load back as
// written, and addresses that are none are refused when the file loads.
TEST(SaveConfig, ListenAddressesAndSendersRoundTrip) {
  // Senders may mix IPv4 and IPv6; tsl_bind and web_bind are single addresses.
  auto tsl = DecodeConfig(
      R"({"source": "tsl", "tsl_bind": "10.0.0.2", "tsl_senders": ["10.0.0.5", "fd00::5"],)"
      R"( "web_bind": "127.0.0.1", "cameras": [{"id": 1}]})");
  ASSERT_TRUE(tsl) << tsl.error().message;
  EXPECT_EQ(tsl->TslSenders, (std::vector<std::string>{"10.0.0.5", "fd00::5"}));
  std::string text = EncodeConfig(*tsl);
  // The three keys follow the first format's keys, with each sender on its own line.
  EXPECT_TRUE(text.ends_with(R"("tsl_bind": "10.0.0.2",
  "tsl_senders": [
    "10.0.0.5",
    "fd00::5"
  ],
  "web_bind": "127.0.0.1"
})")) << text;
  EXPECT_EQ(*DecodeConfig(text), *tsl);

  // Switched to atem (with an atem_ip), the TSL-only keys disappear while web_bind, used by every
  // source, stays.
  Config atem = *tsl;
  atem.Source = "atem";
  atem.AtemIP = "10.0.0.9";
  text = EncodeConfig(atem);
  EXPECT_EQ(text.find("tsl_bind"), std::string::npos) << text;
  EXPECT_EQ(text.find("tsl_senders"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("web_bind": "127.0.0.1")"), std::string::npos) << text;

  const std::string cameras = R"("cameras": [{"id": 1}]})";
  // Each refused file must give exactly this message. Note that a sender that is no address and a
  // sender that is no string fail in different ways.
  struct {
    std::string file, error;
  } refused[] = {
      {R"({"source": "tsl", "tsl_bind": "mixer", )" + cameras,
       R"(tsl_bind must be an IP address, not "mixer")"},
      {R"({"source": "tsl", "tsl_senders": ["10.0.0.5", "x"], )" + cameras,
       R"(tsl_senders must be an IP address, not "x")"},
      {R"({"source": "tsl", "tsl_senders": "10.0.0.5", )" + cameras,
       "parsing config: tsl_senders: expected an array, found a string"},
      {R"({"source": "tsl", "tsl_senders": [5], )" + cameras,
       "parsing config: tsl_senders[0]: expected a string, found an integer"},
      {R"({"web_bind": "0.0.0.0:80", "atem_ip": "a", )" + cameras,
       R"(web_bind must be an IP address, not "0.0.0.0:80")"},
  };
  for (const auto& c : refused) {
    auto loaded = DecodeConfig(c.file);
    ASSERT_FALSE(loaded) << c.file;
    EXPECT_EQ(loaded.error().message, c.error);
  }
}

// Saving through a symlink writes the file it points to and leaves the link in place. The target
// keeps its 0600 mode, and no temporary file remains beside the two names.
TEST(SaveConfig, KeepsPermissionsFollowsLinksAndLeavesNoTemporaryFile) {
  TempDir dir;
  writeText(dir / "real.json", "old");
  chmod((dir / "real.json").c_str(), 0600);
  std::filesystem::create_symlink("real.json", dir / "link.json");
  Config c;
  c.Source = "tsl";
  ASSERT_TRUE(SaveConfig(dir / "link.json", c));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.json"));
  // A leading "{" shows the old text "old" was replaced.
  EXPECT_EQ(ReadFile(dir / "real.json")->substr(0, 1), "{");
  struct stat st;
  ASSERT_EQ(stat((dir / "real.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int files = 0;
  // (void)e marks the loop variable as used; only the entries are counted.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++files;
  EXPECT_EQ(files, 2);
}

// A new file is 0644 under umask 022. Saving into a folder that does not exist fails, with the
// system's text in the message.
TEST(SaveConfig, NewFileIs0644AndMissingFolderFails) {
  TempDir dir;
  mode_t old = umask(022);
  ASSERT_TRUE(SaveConfig(dir / "new.json", Config{}));
  umask(old);
  struct stat st;
  ASSERT_EQ(stat((dir / "new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto r = SaveConfig(dir / "missing/c.json", Config{});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("No such file or directory"), std::string::npos)
      << r.error().message;
}

// Save keeps the edited record as current even though writing the file fails; Get returns it.
TEST(CurrentConfig, SaveMakesTheRecordCurrentEvenWhenTheWriteFails) {
  TempDir dir;
  CurrentConfig current(dir / "missing/c.json", Config{});
  Config edited;
  edited.Source = "tsl";
  EXPECT_FALSE(current.Save(edited));
  EXPECT_EQ(current.Get().Source, "tsl");
}

// A rule's answer as one text: the accepted value, or "error: " and the message.
template <typename T>
std::string Outcome(const Result<T>& r) {
  // Formats the value with fmt's "{}", so T must be formattable by fmt.
  return r ? fmt::format("{}", *r) : "error: " + r.error().message;
}

// Each rule maps an input to one text, so every case is a single string comparison.
TEST(SettingRules, Table) {
  const std::map<std::string, std::function<std::string(std::string_view)>> rules = {
      {"port", [](std::string_view v) { return Outcome(CheckPort(v)); }},
      {"me block", [](std::string_view v) { return Outcome(CheckMEBlock(v)); }},
      {"camera id", [](std::string_view v) { return Outcome(CheckCameraID(v)); }},
      // Both screens' readings, which differ only in white space.
      {"reset time",
       [](std::string_view v) {
         // Both readings are taken. When they agree the result is shown once; otherwise as
         // "differs: skipping / strict". Example: "7: 5" gives 07:05 when spaces are skipped but
         // an error when they are not.
         std::string skipping = Outcome(CheckResetTime(v, true)),
                     strict = Outcome(CheckResetTime(v, false));
         return skipping == strict ? skipping : "differs: " + skipping + " / " + strict;
       }},
      {"reset time, skipping spaces",
       [](std::string_view v) { return Outcome(CheckResetTime(v, true)); }},
      {"output dir", [](std::string_view v) { return OutputDirOrDefault(v); }},
      {"address", [](std::string_view v) { return Outcome(CheckAddress(v)); }},
      {"addresses",
       [](std::string_view v) {
         // Each accepted address is shown in brackets, so trimming and the skipping of empty
         // entries are visible. An empty input gives an empty list, shown as "".
         auto list = CheckAddressList(v);
         if (!list) return "error: " + list.error().message;
         std::string out;
         for (const auto& a : *list) out += "[" + a + "]";
         return out;
       }},
  };
  // Messages shared by several cases below.
  const std::string address = "error: Must be an IP address (e.g. 10.0.0.5) or empty";
  const std::string port = "error: Must be a valid port (1-65535)";
  const std::string positive = "error: Must be a positive number";
  const std::string nonNegative = "error: Must be a non-negative number";
  const std::string time = "error: Must be HH:MM format (e.g. 06:00)";
  // Cases worth noting: a port accepts a leading "+" but not a leading space. Camera id 0 is
  // allowed and "007" reads as 7. A reset time is padded to two digits, and text after the minutes
  // is ignored ("7:05pm" gives 07:05). Addresses are split on commas only, so a semicolon leaves
  // one bad entry.
  struct Case {
    std::string rule, value, want;
  } cases[] = {
      {"port", "1", "1"},
      {"port", "65535", "65535"},
      {"port", "+80", "80"},
      {"port", "0", port},
      {"port", "65536", port},
      {"port", "-1", port},
      {"port", "80a", port},
      {"port", "", port},
      {"port", " 80", port},
      {"port", "99999999999999999999", port},
      {"me block", "1", "1"},
      {"me block", "+4", "4"},
      {"me block", "0", positive},
      {"me block", "-3", positive},
      {"me block", "x", positive},
      {"me block", "1.5", positive},
      {"me block", "2a", positive},
      {"me block", "", positive},
      {"me block", "99999999999999999999", positive},
      {"camera id", "0", "0"},
      {"camera id", "4000", "4000"},
      {"camera id", "007", "7"},
      {"camera id", "", "error: Camera ID is required"},
      {"camera id", "-1", nonNegative},
      {"camera id", "x", nonNegative},
      {"camera id", "1.0", nonNegative},
      {"camera id", "9223372036854775808", nonNegative},
      {"reset time", "", ""},
      {"reset time", "23:59", "23:59"},
      {"reset time", "6:5", "06:05"},
      {"reset time", "00:00", "00:00"},
      {"reset time", "7:05pm", "07:05"},
      {"reset time", "+7:+5", "07:05"},
      {"reset time", "7 :5", time},
      {"reset time", "24:00", time},
      {"reset time", "12:60", time},
      {"reset time", "-1:30", time},
      {"reset time", "12:-1", time},
      {"reset time", "noon", time},
      {"reset time", "12", time},
      {"reset time", "12:", time},
      {"reset time", ":30", time},
      {"reset time", "99999999999:1", time},
      {"reset time", "7: 5", "differs: 07:05 / " + time},
      {"reset time, skipping spaces", "7:\t5", "07:05"},
      {"reset time, skipping spaces", "7: 99", time},
      {"output dir", "", "./stats"},
      {"output dir", "/var/lib/stats", "/var/lib/stats"},
      {"address", "", ""},
      {"address", "10.0.0.5", "10.0.0.5"},
      {"address", "fd00::5", "fd00::5"},
      {"address", "mixer.local", address},
      {"address", "10.0.0.5:40001", address},
      {"address", "10.0.0", address},
      {"address", "[::1]", address},
      {"addresses", "", ""},
      {"addresses", "10.0.0.5", "[10.0.0.5]"},
      {"addresses", " 10.0.0.5,10.0.0.6 ,, ::1 ", "[10.0.0.5][10.0.0.6][::1]"},
      {"addresses", "10.0.0.5, mixer", "error: Not an IP address: mixer"},
      {"addresses", "10.0.0.5;10.0.0.6", "error: Not an IP address: 10.0.0.5;10.0.0.6"},
  };
  // at() throws for a rule name missing from the map, so a misspelt case name fails the test
  // instead of passing.
  for (const auto& c : cases) {
    EXPECT_EQ(rules.at(c.rule)(c.value), c.want) << c.rule << " \"" << c.value << "\"";
  }
}

}  // namespace
}  // namespace cutledger
