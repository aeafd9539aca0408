#include "error.h"

#include <cerrno>
#include <system_error>

#include <gtest/gtest.h>

namespace cutledger {
namespace {

// Callers tell one cause from another by the code, so it has to survive
// every layer of context put in front of the message.
TEST(Error, TheSystemCodeSurvivesWrapping) {
  struct Case {
    const char* name;
    Error error;
    int code;  // 0: no system cause
    const char* message;
  } cases[] = {
      {"a failed call", SystemError("open x", ENOENT), ENOENT, "open x: No such file or directory"},
      {"wrapped", Wrap("saving", SystemError("open x", EEXIST)), EEXIST,
       "saving: open x: File exists"},
      {"wrapped twice", FailWrap("a", Wrap("b", SystemError("c", EACCES))).error(), EACCES,
       "a: b: c: Permission denied"},
      {"no system cause", Fail("bad value {}", 7).error(), 0, "bad value 7"},
      {"wrapped without a system cause", FailWrap("reading", Error{"torn line"}).error(), 0,
       "reading: torn line"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message, c.message) << c.name;
    EXPECT_EQ(c.error.Code().value(), c.code) << c.name;
    EXPECT_EQ(static_cast<bool>(c.error.Code()), c.code != 0) << c.name;
  }
  EXPECT_EQ(SystemError("open x", EEXIST).Code(), std::errc::file_exists);
}

}  // namespace
}  // namespace cutledger
