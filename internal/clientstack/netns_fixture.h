// A fresh network namespace with its TUN device for each test; skipped where none can be made.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "test/netns/netns.h"

namespace tovik::clientstack::testing {

class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netns::UnavailableReason()) GTEST_SKIP() << *why;
    auto created = netns::Namespace::Create();
    ASSERT_TRUE(created) << created.error().Text();
    ns_ = std::move(*created);
  }
  std::unique_ptr<netns::Namespace> ns_;
};

template <class Param>
class NamespaceTestWithParam : public NamespaceTest, public ::testing::WithParamInterface<Param> {};

}  // namespace tovik::clientstack::testing
