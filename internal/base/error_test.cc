/*
 * Checks that an error's identity, errno and typed value survive wrapping, and identity also
 * joining, along with the exact texts each step produces. The tests build small chains and query
 * the outermost error, so each lookup has to descend through the causes.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tovik::base {
namespace {

const Error kErrClosed{"test: closed"};

TEST(Error, IdentitySurvivesWrapDetailAndJoin) {
  const Error wrapped = kErrClosed.Wrap("outer").Wrap("outermost");
  EXPECT_EQ(wrapped.Text(), "outermost: outer: test: closed");
  EXPECT_TRUE(wrapped.Is(kErrClosed));
  EXPECT_FALSE(Error("test: closed").Is(kErrClosed)) << "same text, different identity";

  const Error detailed = kErrClosed.Detail("hello role");
  EXPECT_EQ(detailed.Text(), "test: closed: hello role");
  EXPECT_TRUE(detailed.Is(kErrClosed));

  // The sentinel lies three levels down: the join, then "second", then the detailed error. The
  // text of "second" does not include its cause, so only the identity search can find it.
  const Error joined = Error::Join({Error("first"), Error("second", detailed)});
  EXPECT_EQ(joined.Text(), "first\nsecond");
  EXPECT_TRUE(joined.Is(kErrClosed));
  EXPECT_FALSE(Error::Join({Error("first")}).Is(kErrClosed));
  // Every error keeps its own line, an empty one included.
  EXPECT_EQ(Error::Join({Error(""), Error("second"), Error("")}).Text(), "\nsecond\n");
}

TEST(Error, SystemErrorsAreLowerCaseAndKeepTheirCode) {
  const Error e = Error::Sys(EACCES, "open /x");
  EXPECT_EQ(e.Text(), "open /x: permission denied");
  // The code sits on the innermost node, below the "open /x" and "ledger" wraps.
  EXPECT_EQ(e.Wrap("ledger").SysCode(), EACCES);
  EXPECT_EQ(Error::Sys(ENOENT).Text(), "no such file or directory");
  EXPECT_FALSE(Error("plain").SysCode().has_value());
}

TEST(Error, ErrorCodesKeepTheMessageOfTheirCategory) {
  const Error e = Error::FromCode(std::make_error_code(std::errc::connection_refused), "dial");
  // The capital C stays because FromCode does not lower the message, unlike Sys.
  EXPECT_EQ(e.Text(), "dial: Connection refused");
  EXPECT_FALSE(e.SysCode().has_value());
}

TEST(Error, TypedValuesAreFoundThroughWraps) {
  struct Code {
    std::string code;
  };
  const Error remote = Error::WithValue("relay: AUTH_INVALID", Code{"AUTH_INVALID"});
  const Error outer = remote.Wrap("connect");
  // The lookup matches the exact stored type, and must succeed before the pointer is used below.
  ASSERT_NE(outer.As<Code>(), nullptr);
  EXPECT_EQ(outer.As<Code>()->code, "AUTH_INVALID");
  EXPECT_EQ(Error("x").As<Code>(), nullptr);
  EXPECT_EQ(fmt::format("{}", outer), "connect: relay: AUTH_INVALID");
}

}  // namespace
}  // namespace tovik::base
