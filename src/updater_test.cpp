#include "updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "minisign.h"

namespace cutledger {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(UpdateVersion, ParseVersion) {
  struct Case {
    std::string_view text;
    std::tuple<int, int, int> want;
  };
  const Case cases[] = {
      {"1.0.3", {1, 0, 3}},       {"v1.0.3", {1, 0, 3}},   {"1.0.10", {1, 0, 10}},
      {"1.1", {1, 1, 0}},         {"2", {2, 0, 0}},        {"1.0.4-beta", {1, 0, 0}},
      {"1.0.4.1", {1, 0, 0}},     {"V1.2.3", {0, 2, 3}},   {"vv1.2.3", {0, 2, 3}},
      {"garbage", {0, 0, 0}},     {"", {0, 0, 0}},         {"+1.-2.3", {1, -2, 3}},
      {"1..3", {1, 0, 3}},        {"+-1.2.3", {0, 2, 3}},        {" 1.2.3", {0, 2, 3}},   {"99999999999.1.1", {0, 1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseVersion(c.text), c.want) << c.text;
}

TEST(UpdateVersion, IsNewerThanRunningRelease) {
  struct Case {
    std::string_view remote;
    bool newer;
  };
  const Case cases[] = {
      {"1.0.10", true},      {"1.0.4", true},  {"v1.0.4", true},  {"1.1", true},
      {"2", true},           {"1.0.3", false}, {"v1.0.3", false}, {"1.0.2", false},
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
  // A missing key, a null version and a body that is just null all read as the empty version
  // without an error. Only the first JSON value counts, so trailing words pass, while HTML, an
  // empty body or a cut-off object fail to parse.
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
  };
  for (const auto& c : cases) {
    auto got = parseVersionInfo(c.body);
    ASSERT_EQ(got.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.body;
    } else {
      EXPECT_THAT(got.error().message, HasSubstr(c.want)) << c.body;
      // The message uses the program's own wording; the JSON library's exception tag must not show
      // through.
      EXPECT_THAT(got.error().message, ::testing::Not(HasSubstr("[json.exception")));
    }
  }
}

TEST(UpdateVersion, ReleaseFileNameNamesThisPlatform) {
  // Only the x86-64 name is checked exactly; on other processors just the Linux prefix is
  // required.
  EXPECT_THAT(releaseFileName(), ::testing::StartsWith("cutledger_linux_"));
#if defined(__x86_64__)
  EXPECT_EQ(releaseFileName(), "cutledger_linux_amd64");
#endif
}

// A fresh folder for one test; the process id keeps tests that run in
// parallel processes apart.
fs::path freshDir(const std::string& name) {
  fs::path dir = fs::path(CUTLEDGER_TEST_TMP) / "updater" / (name + "-" + std::to_string(getpid()));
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
  std::ofstream(path, std::ios::binary) << text;
}

void run(const std::string& command) {
  // The command's output is discarded; only a zero exit status counts.
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// Keys and signatures made by the minisign tool itself, once for all tests.
class UpdateSignature : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = freshDir("minisign");
    const auto d = dir_.string();
    // Makes two key pairs without passwords (-W), overwriting earlier files (-f). Key a signs the
    // release; key b stands for some other signer.
    run("minisign -G -W -f -p " + d + "/a.pub -s " + d + "/a.key");
    run("minisign -G -W -f -p " + d + "/b.pub -s " + d + "/b.key");
    writeText(dir_ / "release", "#!/bin/sh\necho new release\n");
    // Signs one trusted comment with two tab-separated fields in both the default prehashed form
    // and the legacy form (-l), so both formats get verified.
    const std::string sign = "minisign -S -s " + d + "/a.key -m " + d + "/release -t 'timestamp:1\tversion:1.0.4' -x ";
    run(sign + d + "/prehashed.minisig");
    run(sign + d + "/legacy.minisig -l");
    // Signs the same file with key b, whose key id differs from a's.
    run("minisign -S -s " + d + "/b.key -m " + d + "/release -t 'version:1.0.4' -x " + d + "/other.minisig");
  }

  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static MinisignKey key(const std::string& name) {
    auto parsed = ParseMinisignKey(readText(dir_ / (name + ".pub")));
    EXPECT_TRUE(parsed.has_value()) << parsed.error().message;
    // A key that fails to parse is reported and replaced by an empty one, so the caller's checks
    // fail instead of value() throwing.
    return parsed.value_or(MinisignKey{});
  }
  static std::string file(const std::string& name) { return readText(dir_ / name); }

  static inline fs::path dir_;
};

TEST_F(UpdateSignature, ToolMadeSignaturesVerify) {
  for (const char* sig : {"prehashed.minisig", "legacy.minisig"}) {
    auto comment = VerifyMinisign(key("a"), file("release"), file(sig));
    ASSERT_TRUE(comment.has_value()) << sig << ": " << comment.error().message;
    // The trusted comment comes back exactly as signed, tab included, and verifyRelease finds
    // version:1.0.4 as its second field.
    EXPECT_EQ(*comment, "timestamp:1\tversion:1.0.4") << sig;
    EXPECT_TRUE(verifyRelease(key("a"), file("release"), file(sig), "1.0.4").has_value()) << sig;
  }
  // Only the key's own line, as the build option holds it.
  const std::string pub = file("a.pub");
  // Drops the first line, the untrusted comment the tool writes above the key.
  auto bare = ParseMinisignKey(pub.substr(pub.find('\n') + 1));
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(VerifyMinisign(*bare, file("release"), file("prehashed.minisig")).has_value());
}

TEST_F(UpdateSignature, RejectsWhatWasNotSigned) {
  std::string tampered = file("release");
  // The last byte was the final newline; changing any single byte must break the signature.
  tampered.back() = '!';
  std::string forgedComment = file("prehashed.minisig");
  // 13 is the length of "version:1.0.4", so exactly that field is swapped while the signature over
  // the trusted comment stays the old one.
  forgedComment.replace(forgedComment.find("version:1.0.4"), 13, "version:1.0.9");
  MinisignKey sameIdOtherKey = key("a");
  // Carries a's key id with b's key bytes, so the id check passes and only the signature check can
  // catch it. The other-signer case, by contrast, fails on the id.
  sameIdOtherKey.key = key("b").key;

  struct Case {
    std::string name;
    MinisignKey key;
    std::string data, signature;
    std::string error;
  };
  const Case cases[] = {
      {"tampered prehashed", key("a"), tampered, file("prehashed.minisig"), "signature does not match the file"},
      {"tampered legacy", key("a"), tampered, file("legacy.minisig"), "signature does not match the file"},
      {"other signer", key("a"), file("release"), file("other.minisig"), "not with the trusted key"},
      {"wrong key, same id", sameIdOtherKey, file("release"), file("prehashed.minisig"), "signature does not match the file"},
      {"edited trusted comment", key("a"), file("release"), forgedComment, "trusted comment signature does not match"},
      {"not a signature", key("a"), file("release"), "<html>404</html>", "not in minisign format"},
      {"empty", key("a"), file("release"), "", "not in minisign format"},
  };
  for (const auto& c : cases) {
    auto got = VerifyMinisign(c.key, c.data, c.signature);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_THAT(got.error().message, HasSubstr(c.error)) << c.name;
  }
}

TEST_F(UpdateSignature, TrustedCommentMustNameAnnouncedVersion) {
  // The field must match the announced text exactly. A v prefix that parseVersion would accept, a
  // shorter prefix such as 1.0, or a trailing space all fail.
  for (const char* announced : {"1.0.5", "v1.0.4", "1.0", "1.0.4 "}) {
    auto got = verifyRelease(key("a"), file("release"), file("prehashed.minisig"), announced);
    ASSERT_FALSE(got.has_value()) << announced;
    EXPECT_THAT(got.error().message, HasSubstr("does not name version:")) << announced;
  }
}

TEST(UpdateKey, RejectsMalformedKeys) {
  // Covers empty text, invalid base64, base64 too short for a key, and a comment line with no key.
  for (const char* text : {"", "not base64!", "RWQ=", "untrusted comment: x\n"}) {
    EXPECT_FALSE(ParseMinisignKey(text).has_value()) << text;
  }
}

TEST(UpdateInstall, ReplacesExecutableAndRemovesBackup) {
  const auto dir = freshDir("install-ok");
  const auto exe = dir / "cutledger";
  writeText(exe, "old");
  // Starting at 0700 shows that the mode is set to 0755 rather than kept. The stale .old file
  // shows that an earlier backup does not block the install.
  fs::permissions(exe, fs::perms(0700));
  writeText(dir / "cutledger.old", "stale backup");

  auto ok = installExecutable(exe.string(), "new release");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(readText(exe), "new release");
  struct stat st {};
  ASSERT_EQ(stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  // Neither the temporary file nor the backup may stay behind.
  EXPECT_THAT(left, ::testing::ElementsAre("cutledger"));
}

TEST(UpdateInstall, FailedBackupLeavesNoTempFile) {
  const auto dir = freshDir("install-nobackup");
  // The executable is gone, so it cannot be moved aside.
  auto got = installExecutable((dir / "cutledger").string(), "new release");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message, ::testing::StartsWith("backing up current binary: rename "));
  // The temporary file written before the failed rename must be removed as well.
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(UpdateInstall, MissingFolderFailsToCreateTempFile) {
  const auto dir = freshDir("install-nofolder");
  // The temporary file is created in the executable's own folder, so a missing folder fails before
  // any backup is attempted.
  auto got = installExecutable((dir / "gone" / "cutledger").string(), "x");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message, ::testing::StartsWith("creating temp file: open "));
}

TEST(UpdateCheck, RefusesWithoutKeyOrHttps) {
  // With no public key the update stops before any request, so the refusing port is never reached.
  auto noKey = doUpdate(UpdateChannel{.baseUrl = "https://127.0.0.1:9/cutledger/"}, "1.0.4");
  ASSERT_FALSE(noKey.has_value());
  EXPECT_EQ(noKey.error().message, "verifying update: no update signing key in this build");

  const auto dir = freshDir("plain-http");
  run("minisign -G -W -f -p " + (dir / "k.pub").string() + " -s " + (dir / "k.key").string());
  auto plain = doUpdate(UpdateChannel{.baseUrl = "http://127.0.0.1:9/cutledger/",
                                      .publicKey = readText(dir / "k.pub")},
                        "1.0.4");
  ASSERT_FALSE(plain.has_value());
  // The address scheme is refused before any connection is tried.
  EXPECT_THAT(plain.error().message, HasSubstr("downloading update: refusing to fetch http://"));
}

TEST(UpdateCheck, DevBuildAndBuildWithoutChannelMakeNoRequest) {
  // An empty null-terminated argument list; no case here gets far enough to restart.
  char* argv[] = {nullptr};
  // Port 9 on loopback refuses connections: any request would print a failure.
  const UpdateChannel closed{.baseUrl = "https://127.0.0.1:9/cutledger/"};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // A dev build makes no request, and neither does a channel with no base address, so both stay
  // silent on stdout and stderr.
  checkForUpdate("dev", closed, argv);
  checkForUpdate("1.0.3", UpdateChannel{}, argv);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ::testing::internal::CaptureStderr();
  checkForUpdate("1.0.3", closed, argv);
  // Only the start of the line is fixed, because what follows depends on the connection error.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::StartsWith("Update check failed: GET https://127.0.0.1:9/cutledger/version.json: "));

  ::testing::internal::CaptureStderr();
  checkForUpdate("1.0.3", UpdateChannel{.baseUrl = "http://127.0.0.1:9/cutledger/"}, argv);
  // A plain http address is refused before connecting, so the whole line is fixed, final newline
  // included.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Update check failed: refusing to fetch http://127.0.0.1:9/cutledger/version.json: "
            "not an https address\n");
}

}  // namespace
}  // namespace cutledger
