// The command line, run against the built program, and the environment
// switches that steer the commands.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "platform/env.hpp"
#include "platform/utf8.hpp"

namespace {

// Sets or removes one variable for the life of the guard.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1); else unsetenv(name_);
  }
 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(EnvSwitch, SetMeansPresentWithValidText) {
  struct Case { const char* value; bool set; };
  for (auto c : {Case{nullptr, false}, Case{"", true}, Case{"0", true}, Case{"ja", true},
                 Case{"h\xc3\xa9", true}, Case{"\xff", false}, Case{"\xc3", false},
                 Case{"\xc0\xaf", false}, Case{"\xed\xa0\x80", false}}) {
    ScopedEnv env("QBT_TEST_SWITCH", c.value);
    EXPECT_EQ(qbt::platform::env_switch_set("QBT_TEST_SWITCH"), c.set)
        << (c.value ? c.value : "(absent)");
  }
}

TEST(DecoderPath, GpuPathNeedsBothDecodersAndNoForcedCpu) {
  using qbt::platform::use_gpu_path;
  {
    ScopedEnv env("QBT_CPU_DECODER", nullptr);
    EXPECT_TRUE(use_gpu_path(true, true, true));
    EXPECT_FALSE(use_gpu_path(true, false, false));
    EXPECT_FALSE(use_gpu_path(false, true, false));
  }
  {
    ScopedEnv env("QBT_CPU_DECODER", "");
    EXPECT_FALSE(use_gpu_path(true, true, true));  // daemon loop, file
    EXPECT_TRUE(use_gpu_path(true, true, false));  // serve, bench ignore it
  }
  {
    ScopedEnv env("QBT_CPU_DECODER", "\xfe");
    EXPECT_TRUE(use_gpu_path(true, true, true));
  }
}

}  // namespace
