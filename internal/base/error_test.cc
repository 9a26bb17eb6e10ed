#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tovik::base {
namespace {

const Error ErrClosed{"test: closed"};

TEST(Error, IdentitySurvivesWrapDetailAndJoin) {
  const Error wrapped = ErrClosed.wrap("outer").wrap("outermost");
  EXPECT_EQ(wrapped.text(), "outermost: outer: test: closed");
  EXPECT_TRUE(wrapped.is(ErrClosed));
  EXPECT_FALSE(Error("test: closed").is(ErrClosed)) << "same text, different identity";

  const Error detailed = ErrClosed.detail("hello role");
  EXPECT_EQ(detailed.text(), "test: closed: hello role");
  EXPECT_TRUE(detailed.is(ErrClosed));

  const Error joined = Error::join({Error("first"), Error("second", detailed)});
  EXPECT_EQ(joined.text(), "first\nsecond");
  EXPECT_TRUE(joined.is(ErrClosed));
  EXPECT_FALSE(Error::join({Error("first")}).is(ErrClosed));
  // Every error keeps its own line, an empty one included.
  EXPECT_EQ(Error::join({Error(""), Error("second"), Error("")}).text(), "\nsecond\n");
}

TEST(Error, SystemErrorsAreLowerCaseAndKeepTheirCode) {
  const Error e = Error::sys(EACCES, "open /x");
  EXPECT_EQ(e.text(), "open /x: permission denied");
  EXPECT_EQ(e.wrap("ledger").sys_code(), EACCES);
  EXPECT_EQ(Error::sys(ENOENT).text(), "no such file or directory");
  EXPECT_FALSE(Error("plain").sys_code().has_value());
}

TEST(Error, TypedValuesAreFoundThroughWraps) {
  struct Code {
    std::string code;
  };
  const Error remote = Error::with_value("relay: AUTH_INVALID", Code{"AUTH_INVALID"});
  const Error outer = remote.wrap("connect");
  ASSERT_NE(outer.as<Code>(), nullptr);
  EXPECT_EQ(outer.as<Code>()->code, "AUTH_INVALID");
  EXPECT_EQ(Error("x").as<Code>(), nullptr);
  EXPECT_EQ(fmt::format("{}", outer), "connect: relay: AUTH_INVALID");
}

}  // namespace
}  // namespace tovik::base
