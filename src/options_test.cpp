#include "options.h"

#include <gtest/gtest.h>

namespace cutledger {
namespace {

TEST(ParseOptions, Table) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string config;
    bool noUpdate;
    std::string outputHas;
    bool headless = false;
    int64_t reloadPid = 0;
    std::vector<std::string> report = {};
  } cases[] = {
      {{}, -1, "config.json", false, ""},
      {{"-config", "x.json"}, -1, "x.json", false, ""},
      {{"--config=y.json", "-no-update"}, -1, "y.json", true, ""},
      {{"--no-update", "--config", "z"}, -1, "z", true, ""},
      {{"-no-update=false"}, -1, "config.json", false, ""},
      {{"-config", "a", "rest", "-no-update"}, -1, "a", false, ""},  // options come first
      {{"--", "-no-update"}, -1, "config.json", false, ""},
      {{"-h"}, 0, "", false, "-config string"},
      {{"--help"}, 0, "", false, "skip automatic update check"},
      {{"-h"}, 0, "", false, "-version\n"},
      {{"-h"}, 0, "", false, "-headless\n"},
      {{"-headless", "-config", "c"}, -1, "c", false, "", true},
      {{"--headless=false"}, -1, "config.json", false, "", false},
      {{"-headless=x"}, 2, "", false, "invalid boolean value \"x\" for -headless"},
      {{"-version"}, 0, "", false, "cutledger dev\n"},
      {{"--version", "-config"}, 0, "", false, "cutledger dev\n"},
      {{"-verbose"}, 2, "", false, "flag provided but not defined: -verbose\nUsage of cutledger:"},
      {{"-config"}, 2, "", false, "flag needs an argument: -config"},
      {{"-no-update=maybe"}, 2, "", false, "invalid boolean value"},
      {{"---config"}, 2, "", false, "bad flag syntax"},
      {{"-reload", "4321"}, -1, "config.json", false, "", false, 4321},
      {{"--reload=17", "-config", "c"}, -1, "c", false, "", false, 17},
      {{"-h"}, 0, "", false, "-reload pid\n"},
      {{"-reload"}, 2, "", false, "flag needs an argument: -reload"},
      {{"-reload", "0"}, 2, "", false, "invalid value \"0\" for -reload: not a process id"},
      {{"-reload=$MAINPID"}, 2, "", false, "invalid value \"$MAINPID\" for -reload"},
      // Every argument after -report is a cut log, dashes and all.
      {{"-config", "c", "-report", "a.jsonl", "-b.jsonl"},
       -1,
       "c",
       false,
       "",
       false,
       0,
       {"a.jsonl", "-b.jsonl"}},
      {{"--report=a.jsonl", "b.jsonl"},
       -1,
       "config.json",
       false,
       "",
       false,
       0,
       {"a.jsonl", "b.jsonl"}},
      {{"-report"}, 2, "", false, "flag needs an argument: -report"},
      {{"-h"}, 0, "", false, "-report file...\n"},
  };
  for (const auto& c : cases) {
    auto p = ParseOptions(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(p.exitStatus, c.exit) << label;
    if (c.exit < 0) {
      EXPECT_EQ(p.options.configPath, c.config) << label;
      EXPECT_EQ(p.options.noUpdate, c.noUpdate) << label;
      EXPECT_EQ(p.options.headless, c.headless) << label;
      EXPECT_EQ(p.options.reloadPid, c.reloadPid) << label;
      EXPECT_EQ(p.options.reportFiles, c.report) << label;
    } else {
      EXPECT_NE(p.output.find(c.outputHas), std::string::npos) << label << ": " << p.output;
    }
  }
}

}  // namespace
}  // namespace cutledger
