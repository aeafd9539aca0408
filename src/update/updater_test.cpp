/*
 * Tests the self-updater: version parsing and comparison, version.json parsing, minisign signature
 * and trusted-comment checks, the ELF format check of a release, installing and restoring the
 * executable, and when the update check makes no request. The signature tests use keys and
 * signatures that the minisign command-line tool makes once per suite in a fresh folder, so that
 * tool must be found through the shell's PATH. Each install test works in its own folder from
 * freshDir and checks file contents, modes, inode numbers and which names remain. The update-check
 * tests point at port 9 on loopback, so any request that is made shows up as a failure on standard
 * error.
 */
#include "update/updater.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_paths.h"
#include "update/minisign.h"

namespace cutledger {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(UpdateVersion, ParseVersion) {
  struct Case {
    std::string_view text;
    std::tuple<int, int, int> want;
  };
  // A part that is not a whole number becomes 0 while the other parts stay. For example, "V1.2.3"
  // gives {0, 2, 3} because only a lowercase "v" is dropped, and "1.0.4-beta" gives {1, 0, 0}
  // because the third part "4-beta" is not a number.
  const Case cases[] = {
      {"1.0.3", {1, 0, 3}},   {"v1.0.3", {1, 0, 3}},
      {"1.0.10", {1, 0, 10}}, {"1.1", {1, 1, 0}},
      {"2", {2, 0, 0}},       {"1.0.4-beta", {1, 0, 0}},
      {"1.0.4.1", {1, 0, 0}}, {"V1.2.3", {0, 2, 3}},
      {"vv1.2.3", {0, 2, 3}}, {"garbage", {0, 0, 0}},
      {"", {0, 0, 0}},        {"+1.-2.3", {1, -2, 3}},
      {"1..3", {1, 0, 3}},    {"+-1.2.3", {0, 2, 3}},
      {" 1.2.3", {0, 2, 3}},  {"99999999999.1.1", {0, 1, 1}},
  };
  // Missing parts default to 0, so "2" gives {2, 0, 0}. Each part may carry one sign, as in
  // "+1.-2.3", but "+-1" and " 1" (with a leading space) give 0.
  for (const auto& c : cases) EXPECT_EQ(parseVersion(c.text), c.want) << c.text;
}

TEST(UpdateVersion, IsNewerThanRunningRelease) {
  struct Case {
    std::string_view remote;
    bool newer;
  };
  const Case cases[] = {
      {"1.0.10", true},      {"1.0.4", true},    {"v1.0.4", true},  {"1.1", true},
      {"2", true},           {"1.0.3", false},   {"v1.0.3", false}, {"1.0.2", false},
      {"1.0.4-beta", false}, {"1.0.4.1", false}, {"0.9.99", false}, {"garbage", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNewer(c.remote, "1.0.3"), c.newer) << c.remote;
  EXPECT_TRUE(isNewer("1.0.3", "1.0.4-beta"));  // the local version reads as 1.0.0 too
}

TEST(UpdateVersion, ParseVersionInfo) {
  struct Case {
    std::string body;
    std::string want;  // the version, or a piece of the error
    bool ok;
  };
  // A null document, or a missing or null "version", yields an empty string rather than an error,
  // and text after the first JSON value is ignored. U+00A0 and "é" are accepted because they lie
  // outside C0, DEL and C1 (U+0080 to U+009F).
  const Case cases[] = {
      {R"({"version":"1.0.4"})", "1.0.4", true},
      {R"({"version":"v1.0.4","notes":"x"})", "v1.0.4", true},
      {R"({"notes":"x"})", "", true},
      {R"({"version":null})", "", true},
      {"null", "", true},
      {R"({"version":"1.0.4"} trailing words)", "1.0.4", true},
      {"<html>Not here</html>", "parse error", false},
      {"", "parse error", false},
      {R"({"version":"1.0.4")", "parse error", false},
      {R"(["1.0.4"])", "expected an object, found array", false},
      {R"({"version":104})", "expected \"version\" to be a string, found number", false},
      // shown on the terminal: no escape sequences, no line breaks, no C1 controls
      {R"({"version":"1.0.4\u001b[2J"})", R"("version" "1.0.4\x1b[2J" contains control characters)",
       false},
      {R"({"version":"1.0.4\n"})", "contains control characters", false},
      {R"({"version":"1.0.4\u007f"})", "contains control characters", false},
      {R"({"version":"1.0.4\u009b2J"})", "contains control characters", false},
      {R"({"version":"1.0.4\u00a0x"})", "1.0.4\u00a0x", true},
      {R"({"version":"1.0.4-é"})", "1.0.4-é", true},
  };
  for (const auto& c : cases) {
    auto got = parseVersionInfo(c.body);
    ASSERT_EQ(got.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.body;
    } else {
      EXPECT_THAT(got.error().message, HasSubstr(c.want)) << c.body;
      // The library's bracketed exception label is stripped, so the message starts with the
      // parser's own words.
      EXPECT_THAT(got.error().message, ::testing::Not(HasSubstr("[json.exception")));
    }
  }
}

TEST(UpdateVersion, ReleaseFileNameNamesThisPlatform) {
  // The name depends only on the processor the test was compiled for; only amd64 has its full name
  // checked.
  EXPECT_THAT(releaseFileName(), ::testing::StartsWith("cutledger_linux_"));
#if defined(__x86_64__)
  EXPECT_EQ(releaseFileName(), "cutledger_linux_amd64");
#endif
}

// A fresh folder for one test; the process id keeps tests that run in
// parallel processes apart.
fs::path freshDir(const std::string& name) {
  // Removing the folder first means leftovers from an earlier run with the same process id cannot
  // leak into this test.
  fs::path dir = testing::TestTmpRoot() / "updater" / (name + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeText(const fs::path& path, std::string_view text) {
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete when the function returns.
  std::ofstream(path, std::ios::binary) << text;
}

void run(const std::string& command) {
  // Output is discarded and a non-zero exit status fails the test. As with any ASSERT in a helper,
  // only this function returns on failure; the caller goes on.
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// Keys and signatures made by the minisign tool itself, once for all tests.
class UpdateSignature : public ::testing::Test {
 protected:
  // Two key pairs are made without a password (-W) and overwrite any old ones (-f). Key a signs
  // the release four ways; key b makes a signature from an untrusted signer. The -l option gives a
  // legacy signature over the file itself instead of its hash, so both formats get exercised.
  static void SetUpTestSuite() {
    dir_ = freshDir("minisign");
    const auto d = dir_.string();
    run("minisign -G -W -f -p " + d + "/a.pub -s " + d + "/a.key");
    run("minisign -G -W -f -p " + d + "/b.pub -s " + d + "/b.key");
    writeText(dir_ / "release", "#!/bin/sh\necho new release\n");
    // sign(key, trusted comment, signature file, more options)
    auto sign = [&](const char* key, const std::string& comment, const char* sig,
                    const char* more) {
      // {0} is the folder. The trusted comment is single-quoted for the shell, so it must not
      // contain a single quote.
      run(fmt::format("minisign -S -s {0}/{1} -m {0}/release -t '{2}' -x {0}/{3} {4}", d, key,
                      comment, sig, more));
    };
    sign("a.key", kComment, "prehashed.minisig", "");
    sign("a.key", kComment, "legacy.minisig", "-l");
    sign("b.key", kComment, "other.minisig", "");
    // This signature carries only the version field, which shows that verifyRelease also demands
    // the file field.
    sign("a.key", "version:1.0.4", "versiononly.minisig", "");
  }

  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static MinisignKey key(const std::string& name) {
    auto parsed = ParseMinisignKey(readText(dir_ / (name + ".pub")));
    EXPECT_TRUE(parsed.has_value()) << parsed.error().message;
    // On a parse failure the test is already marked failed; returning an empty key lets it reach
    // its own assertions instead of throwing from value().
    return parsed.value_or(MinisignKey{});
  }
  static std::string file(const std::string& name) { return readText(dir_ / name); }

  // Shared by every test in the suite; it is set in SetUpTestSuite and removed in
  // TearDownTestSuite.
  static inline fs::path dir_;
  // The trusted comment that the a-key signatures carry: exactly the version and the amd64 file
  // name, which is the form checkTrustedComment requires.
  static inline const std::string kComment = "version:1.0.4 file:cutledger_linux_amd64";
};

TEST_F(UpdateSignature, ToolMadeSignaturesVerify) {
  for (const char* sig : {"prehashed.minisig", "legacy.minisig"}) {
    auto comment = VerifyMinisign(key("a"), file("release"), file(sig));
    // Both the prehashed and the legacy format must verify and return the trusted comment
    // unchanged.
    ASSERT_TRUE(comment.has_value()) << sig << ": " << comment.error().message;
    EXPECT_EQ(*comment, kComment) << sig;
    EXPECT_TRUE(
        verifyRelease(key("a"), file("release"), file(sig), "1.0.4", "cutledger_linux_amd64")
            .has_value())
        << sig;
  }
  // Only the key's own line, as the build option holds it.
  const std::string pub = file("a.pub");
  // Dropping everything up to the first newline removes the untrusted-comment line and leaves only
  // the base64 key line.
  auto bare = ParseMinisignKey(pub.substr(pub.find('\n') + 1));
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(VerifyMinisign(*bare, file("release"), file("prehashed.minisig")).has_value());
}

TEST_F(UpdateSignature, RejectsWhatWasNotSigned) {
  std::string tampered = file("release");
  // This overwrites the script's final newline, so the data differs by a single byte.
  tampered.back() = '!';
  std::string forgedComment = file("prehashed.minisig");
  // 13 is the length of "version:1.0.4", so the file keeps its layout and only the signature over
  // the trusted comment stops matching.
  forgedComment.replace(forgedComment.find("version:1.0.4"), 13, "version:1.0.9");
  MinisignKey sameIdOtherKey = key("a");
  // This key keeps a's key id but has b's key bytes, so the id check passes and the failure must
  // come from the signature itself.
  sameIdOtherKey.key = key("b").key;

  struct Case {
    std::string name;
    MinisignKey key;
    std::string data, signature;
    std::string error;
  };
  // The other signer fails on its key id alone, while an HTML page and an empty body fail on their
  // format.
  const Case cases[] = {
      {"tampered prehashed", key("a"), tampered, file("prehashed.minisig"),
       "signature does not match the file"},
      {"tampered legacy", key("a"), tampered, file("legacy.minisig"),
       "signature does not match the file"},
      {"other signer", key("a"), file("release"), file("other.minisig"),
       "not with the trusted key"},
      {"wrong key, same id", sameIdOtherKey, file("release"), file("prehashed.minisig"),
       "signature does not match the file"},
      {"edited trusted comment", key("a"), file("release"), forgedComment,
       "trusted comment signature does not match"},
      {"not a signature", key("a"), file("release"), "<html>404</html>", "not in minisign format"},
      {"empty", key("a"), file("release"), "", "not in minisign format"},
  };
  for (const auto& c : cases) {
    auto got = VerifyMinisign(c.key, c.data, c.signature);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_THAT(got.error().message, HasSubstr(c.error)) << c.name;
  }
}

TEST_F(UpdateSignature, TrustedCommentMustNameAnnouncedVersionAndFile) {
  // After at most one leading "v" is removed, each announced version still differs from the signed
  // "1.0.4": a later release, a shorter version, a trailing space, and a doubled "v".
  for (const char* announced : {"1.0.5", "1.0", "1.0.4 ", "vv1.0.4"}) {
    auto got = verifyRelease(key("a"), file("release"), file("prehashed.minisig"), announced,
                             "cutledger_linux_amd64");
    ASSERT_FALSE(got.has_value()) << announced;
    EXPECT_THAT(got.error().message,
                HasSubstr("signed trusted comment \"" + kComment + "\" is not "))
        << announced;
  }
  auto foreign = verifyRelease(key("a"), file("release"), file("prehashed.minisig"), "1.0.4",
                               "cutledger_linux_arm64");
  ASSERT_FALSE(foreign.has_value());
  // The full message quotes both what was signed and what was expected.
  EXPECT_EQ(foreign.error().message, "signed trusted comment \"" + kComment +
                                         "\" is not \"version:1.0.4 file:cutledger_linux_arm64\"");
  // This signature is valid, but a comment without the file field is still refused.
  auto versionOnly = verifyRelease(key("a"), file("release"), file("versiononly.minisig"), "1.0.4",
                                   "cutledger_linux_amd64");
  ASSERT_FALSE(versionOnly.has_value());
  EXPECT_THAT(versionOnly.error().message, HasSubstr("\"version:1.0.4\" is not"));
}

TEST(UpdateComment, ExactlyVersionAndFile) {
  struct Case {
    std::string_view comment, announced;
    bool ok;
  };
  // Only one lowercase "v" is removed from each side. So "vv1.0.4" still differs from "v1.0.4",
  // "V1.0.4" is not stripped, and a lone "v" leaves an empty version, which is refused.
  const Case cases[] = {
      {"version:1.0.4 file:cutledger_linux_amd64", "1.0.4", true},
      // a leading "v" is no part of the version, on either side
      {"version:v1.0.4 file:cutledger_linux_amd64", "1.0.4", true},
      {"version:1.0.4 file:cutledger_linux_amd64", "v1.0.4", true},
      {"version:v1.0.4 file:cutledger_linux_amd64", "v1.0.4", true},
      {"version:vv1.0.4 file:cutledger_linux_amd64", "v1.0.4", false},
      {"version:V1.0.4 file:cutledger_linux_amd64", "1.0.4", false},
      {"version:v file:cutledger_linux_amd64", "v", false},
      // another release, another platform's file, or no file at all
      {"version:1.0.5 file:cutledger_linux_amd64", "1.0.4", false},
      {"version:1.0.4.0 file:cutledger_linux_amd64", "1.0.4", false},
      {"version:1.0.4 file:cutledger_linux_arm64", "1.0.4", false},
      {"version:1.0.4 file:cutledger_linux_amd64.old", "1.0.4", false},
      {"version:1.0.4 file:", "1.0.4", false},
      {"version:1.0.4", "1.0.4", false},
      // exactly these two fields, in this order, one space apart
      {"file:cutledger_linux_amd64 version:1.0.4", "1.0.4", false},
      {"timestamp:1 version:1.0.4 file:cutledger_linux_amd64", "1.0.4", false},
      {"version:1.0.4 file:cutledger_linux_amd64 hashed", "1.0.4", false},
      {"version:1.0.4  file:cutledger_linux_amd64", "1.0.4", false},
      {"version:1.0.4\tfile:cutledger_linux_amd64", "1.0.4", false},
      {"version:1.0.4 file:cutledger_linux_amd64\n", "1.0.4", false},
      {" version:1.0.4 file:cutledger_linux_amd64", "1.0.4", false},
      {"Version:1.0.4 file:cutledger_linux_amd64", "1.0.4", false},
      {"", "1.0.4", false},
  };
  for (const auto& c : cases) {
    auto got = checkTrustedComment(c.comment, c.announced, "cutledger_linux_amd64");
    ASSERT_EQ(got.has_value(), c.ok) << c.comment << " / " << c.announced;
    if (!c.ok) {
      // Whatever is wrong, the message quotes the expected comment built from the announced text
      // exactly as given, "v" included.
      EXPECT_THAT(
          got.error().message,
          HasSubstr(fmt::format(" is not \"version:{} file:cutledger_linux_amd64\"", c.announced)))
          << c.comment;
    }
  }
}

// The ELF header of this test program, which runs here by definition.
std::string ownElfHeader() {
  // /proc/self/exe is the running test binary, so its header has this processor's machine, class
  // and byte order.
  std::ifstream in("/proc/self/exe", std::ios::binary);
  // sizeof(Elf64_Ehdr) is 64 bytes. A shorter read is cut down to what arrived rather than padded
  // with zeros.
  std::string head(sizeof(Elf64_Ehdr), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  return head;
}

std::string withField(std::string header, size_t offset, std::uint16_t value) {
  // The value is copied in this machine's byte order, which matches the header being edited
  // because that header belongs to this program.
  std::memcpy(header.data() + offset, &value, sizeof value);
  return header;
}

std::string withByte(std::string header, size_t offset, char value) {
  header[offset] = value;
  return header;
}

TEST(UpdateExecutable, OnlyExecutablesOfThisProcessorAndClass) {
  const std::string own = ownElfHeader();
  const ExecutableFormat here = thisExecutableFormat();
  // e_type sits at offset 16 and e_machine at offset 18 in both 32-bit and 64-bit headers, so one
  // offset serves both.
  const size_t machine = offsetof(Elf64_Ehdr, e_machine);
  const size_t type = offsetof(Elf64_Ehdr, e_type);
  // This picks a machine other than the current one: arm64, unless the test runs on arm64, in
  // which case amd64.
  const std::uint16_t otherMachine = here.machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
  struct Case {
    std::string name, file;
    ExecutableFormat format;
    std::string error;  // "" when accepted
  };
  // 0xbeef is 48879 in decimal, which is how the message prints it. The cut header keeps 60 of 64
  // bytes. The shell script is padded past a header's length so that only its missing magic can
  // reject it.
  const Case cases[] = {
      {"this program", own, here, ""},
      {"this program, whole file", readText("/proc/self/exe"), here, ""},
      {"plain executable", withField(own, type, ET_EXEC), here, ""},
      {"another processor", withField(own, machine, otherMachine), here, "this program runs on "},
      {"an unknown processor", withField(own, machine, 0xbeef), here,
       "is an executable for ELF machine 48879, this program runs on "},
      {"32-bit", withByte(own, EI_CLASS, ELFCLASS32), here, "is a 32-bit little-endian executable"},
      {"big-endian", withByte(own, EI_DATA, ELFDATA2MSB), here, "64-bit big-endian executable"},
      {"no class", withByte(own, EI_CLASS, ELFCLASSNONE), here, "unknown-class"},
      {"object file", withField(own, type, ET_REL), here, "ELF file of type 1, not an executable"},
      {"core dump", withField(own, type, ET_CORE), here, "ELF file of type 4, not an executable"},
      {"shell script", "#!/bin/sh\necho new release\n" + std::string(64, ' '), here,
       "not an ELF executable"},
      {"header cut short", own.substr(0, 60), here, "not an ELF executable"},
      {"magic only",
       "\x7f"
       "ELF",
       here, "not an ELF executable"},
      {"empty", "", here, "not an ELF executable"},
      // the 32-bit header is shorter and has the fields in the same places
      {"32-bit header for a 32-bit program",
       withField(withByte(own, EI_CLASS, ELFCLASS32), machine, EM_386)
           .substr(0, sizeof(Elf32_Ehdr)),
       ExecutableFormat{ELFCLASS32, ELFDATA2LSB, EM_386}, ""},
  };
  for (const auto& c : cases) {
    // The expected format is passed in, so the 32-bit case can be checked on a 64-bit machine.
    auto got = checkExecutableFormat(c.file, c.format);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_THAT(got.error().message, HasSubstr(c.error)) << c.name;
    }
  }
#if defined(__x86_64__)
  // An arm64 header checked on amd64 must name both processors by their release names and their
  // ELF numbers.
  auto arm = checkExecutableFormat(withField(own, machine, EM_AARCH64), here);
  ASSERT_FALSE(arm.has_value());
  EXPECT_EQ(arm.error().message,
            "the release is an executable for arm64 (ELF machine 183), this program runs on amd64 "
            "(ELF machine 62)");
#endif
}

TEST(UpdateKey, RejectsMalformedKeys) {
  // The inputs are an empty string, non-base64 text, a four-character base64 string, and an
  // untrusted-comment line with no key line after it.
  for (const char* text : {"", "not base64!", "RWQ=", "untrusted comment: x\n"}) {
    EXPECT_FALSE(ParseMinisignKey(text).has_value()) << text;
  }
}

std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  // directory_iterator gives no fixed order, so the names are sorted for ElementsAre.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A release that starts: it says its version and ends well.
constexpr std::string_view kStartingRelease =
    "#!/bin/sh\n[ \"$*\" = -version ] && echo 'cutledger 1.0.4' && exit 0\nexit 9\n";

// Before it replaces anything, the new release is run once from its
// temporary name with -version: one that fails there is never installed, and
// nothing of it stays behind.
TEST(UpdateInstall, AReleaseThatCannotStartIsNeverInstalled) {
  struct Case {
    const char* name;
    std::string release;
    const char* error;  // after "trying the new release: <temp> -version: "
  } cases[] = {
      {"ends with an error", "#!/bin/sh\nexit 3\n", "exit status 3"},
      {"crashes", "#!/bin/sh\nkill -SEGV $$\n", "Segmentation fault"},
      {"no interpreter", "#!/nonexistent/sh\nexit 0\n", "exit status 127"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case means the check that only "cutledger" remains cannot see files
    // from an earlier case.
    const auto dir = freshDir("install-trial");
    const auto exe = dir / "cutledger";
    writeText(exe, "old");
    auto got = installExecutable(exe.string(), c.release);
    ASSERT_FALSE(got.has_value());
    // The regex allows any six characters where mkostemp replaced the XXXXXX of the temporary
    // name.
    EXPECT_THAT(got.error().message,
                ::testing::MatchesRegex("trying the new release: " + dir.string() +
                                        "/cutledger-update-.{6} -version: " + c.error));
    // The old file is untouched, and the temporary file must be gone too.
    EXPECT_EQ(readText(exe), "old");
    EXPECT_THAT(filesIn(dir), ::testing::ElementsAre("cutledger"));
  }
}

TEST(UpdateInstall, ReplacesExecutableKeepingBackupUntilRestored) {
  const auto dir = freshDir("install-ok");
  const auto exe = dir / "cutledger";
  writeText(exe, "old");
  // Mode 0700 differs from the installed 0755, so the mode check below shows that the new file
  // gets its own mode.
  fs::permissions(exe, fs::perms(0700));
  // A stale backup must give way to the current file.
  writeText(dir / "cutledger.old", "stale backup");
  struct stat before {};
  ASSERT_EQ(stat(exe.c_str(), &before), 0);

  auto ok = installExecutable(exe.string(), kStartingRelease);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(readText(exe), kStartingRelease);
  struct stat st {};
  ASSERT_EQ(stat(exe.c_str(), &st), 0);
  // Only the permission bits are compared; the file-type bits are masked off.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The backup is the previous file itself (a second name for it), not a copy.
  struct stat backup {};
  ASSERT_EQ(stat((dir / "cutledger.old").c_str(), &backup), 0);
  // The backup has the same inode as the file before the install, so the old file was linked to
  // the backup name, not copied.
  EXPECT_EQ(backup.st_ino, before.st_ino);
  EXPECT_EQ(readText(dir / "cutledger.old"), "old");
  EXPECT_THAT(filesIn(dir), ::testing::ElementsAre("cutledger", "cutledger.old"));

  // Restoring moves the backup back over the executable, so only one name remains.
  ASSERT_TRUE(restoreBackup(exe.string()).has_value());
  EXPECT_EQ(readText(exe), "old");
  EXPECT_THAT(filesIn(dir), ::testing::ElementsAre("cutledger"));

  // A second restore finds no backup and reports the failed rename with the system's error text;
  // the executable stays as it was.
  auto none = restoreBackup(exe.string());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message,
            fmt::format("rename {}.old {}: No such file or directory", exe.string(), exe.string()));
  EXPECT_EQ(readText(exe), "old");
}

TEST(UpdateInstall, FailedBackupLeavesNoTempFile) {
  const auto dir = freshDir("install-nobackup");
  // The executable is gone, so it cannot be linked as the backup.
  auto got = installExecutable((dir / "cutledger").string(), kStartingRelease);
  // The folder must be empty afterwards, so any temporary file made before the failure was
  // removed.
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message, ::testing::StartsWith("backing up current binary: link "));
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(UpdateInstall, MissingFolderFailsToCreateTempFile) {
  const auto dir = freshDir("install-nofolder");
  // The parent folder does not exist, so even the temporary file cannot be created.
  auto got = installExecutable((dir / "gone" / "cutledger").string(), "x");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message, ::testing::StartsWith("creating temp file: open "));
}

TEST(UpdateCheck, RefusesWithoutKeyOrHttps) {
  // Port 9 is never contacted because the missing key is refused before any download.
  auto noKey = doUpdate(UpdateChannel{.baseUrl = "https://127.0.0.1:9/cutledger/"}, "1.0.4");
  ASSERT_FALSE(noKey.has_value());
  EXPECT_EQ(noKey.error().message, "verifying update: no update signing key in this build");

  const auto dir = freshDir("plain-http");
  // A real key is used, so the failure can only come from the http scheme.
  run("minisign -G -W -f -p " + (dir / "k.pub").string() + " -s " + (dir / "k.key").string());
  auto plain = doUpdate(UpdateChannel{.baseUrl = "http://127.0.0.1:9/cutledger/",
                                      .publicKey = readText(dir / "k.pub")},
                        "1.0.4");
  ASSERT_FALSE(plain.has_value());
  EXPECT_THAT(plain.error().message, HasSubstr("downloading update: refusing to fetch http://"));
}

TEST(UpdateCheck, DevBuildAndBuildWithoutChannelMakeNoRequest) {
  // An argv with no arguments is enough, because no case here gets as far as a restart.
  char* argv[] = {nullptr};
  // Port 9 on loopback refuses connections: any request would print a failure.
  const UpdateChannel closed{.baseUrl = "https://127.0.0.1:9/cutledger/"};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // A "dev" build and a channel with no base URL both return before any request, so nothing is
  // printed.
  CheckForUpdate("dev", closed, argv);
  CheckForUpdate("1.0.3", UpdateChannel{}, argv);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ::testing::internal::CaptureStderr();
  // A real channel makes the request, which fails on the refused port and is reported on standard
  // error only.
  CheckForUpdate("1.0.3", closed, argv);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::StartsWith(
                  "Update check failed: GET https://127.0.0.1:9/cutledger/version.json: "));

  ::testing::internal::CaptureStderr();
  // An http base URL is refused before any connection, and the message holds the full address.
  CheckForUpdate("1.0.3", UpdateChannel{.baseUrl = "http://127.0.0.1:9/cutledger/"}, argv);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Update check failed: refusing to fetch http://127.0.0.1:9/cutledger/version.json: "
            "not an https address\n");
}

TEST(UpdateCheck, RunAfterRestartDoesNotLookAgain) {
  char* argv[] = {nullptr};
  // Any request to this channel would print a failure.
  const UpdateChannel closed{.baseUrl = "https://127.0.0.1:9/cutledger/"};
  struct Case {
    const char* announced;
    std::string said;
  };
  // The marker holds the version announced before the restart. Announcing the running version or
  // an older one prints nothing, while one newer than 1.0.3 means the restarted binary did not
  // become that version.
  const Case cases[] = {
      {"1.0.3", ""},
      {"v1.0.3", ""},
      {"1.0.2", ""},
      {"1.0.4",
       "Update incomplete: the installed release runs as version 1.0.3, older than the announced "
       "1.0.4; no further update until the next start\n"},
  };
  for (const auto& c : cases) {
    // Passing 1 overwrites any value left by the previous case.
    setenv(kUpdatedMarker, c.announced, 1);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // No case may make a request, since any request would print a failure on standard error.
    CheckForUpdate("1.0.3", closed, argv);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.announced;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.said) << c.announced;
    EXPECT_EQ(std::getenv(kUpdatedMarker), nullptr) << "the marker is for one run only";
  }
}

}  // namespace
}  // namespace cutledger
