/*
 * Checks two small behaviours: the text each EngineError factory displays, and that platform
 * write_all delivers a console line through a pipe intact.
 */
#include "error/engine_error.hpp"
#include "platform/console.hpp"

#include <gtest/gtest.h>

using qbt::error::EngineError;

TEST(EngineError, DisplayTexts) {
  struct Case { EngineError e; const char* text; };
  const Case cases[] = {
      {EngineError::gpu_timeout(500), "GPU timeout after 500ms"},
      {EngineError::missing_weights("/x/y"), "Missing weights at /x/y"},
      {EngineError::microphone_denied(), "Microphone permission denied"},
      {EngineError::accessibility_denied(), "Accessibility permission denied"},
      {EngineError::weight_load("a"), "Weight load error: a"},
      {EngineError::inference("b"), "Inference error: b"},
      {EngineError::audio("c"), "Audio error: c"},
      {EngineError::decoder("d"), "Decoder error: d"},
      {EngineError::tokenizer("e"), "Tokenizer error: e"},
      {EngineError::io("f"), "I/O error: f"},
  };
  // Each case must match exactly, with its argument placed after the fixed prefix.
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.text);
}

TEST(Console, LineIsWrittenWholeToAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  qbt::platform::write_all(fds[1], "[quibbit] Ready.\n");
  char buf[64] = {};
  // One read is expected to return the whole 17-byte line, since it was written beforehand and
  // fits in the 64-byte buffer.
  ssize_t n = read(fds[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n), "[quibbit] Ready.\n");
  close(fds[0]);
  close(fds[1]);
}
