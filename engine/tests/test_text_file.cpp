// Whole reads of small text files: only a regular file within its limit is
// read; a FIFO, a device or a link to one is refused without blocking.
#include "platform/text_file.hpp"

#include "fixtures/model_store.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <expected>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;
using qbt::platform::read_regular_file;

TEST(TextFile, OnlyARegularFileWithinTheLimitIsRead) {
  qbt::fixtures::TempDir dir;
  const fs::path text = dir / "text";
  ASSERT_TRUE(qbt::fixtures::write_text_file(text, "0123456789"));
  // Each case builds its path only when the loop reaches it, so links and FIFOs exist just before
  // they are read. The limit passed is 16 bytes.
  struct Case {
    const char* what;
    std::function<fs::path()> make;
    std::expected<std::string, std::string> result;
  };
  // 16 bytes is read and 17 is refused, so the limit is inclusive. A link is followed to its
  // target, and a link to a device is refused like the device itself.
  const Case cases[] = {
      {"a regular file", [&] { return text; }, "0123456789"},
      {"exactly at the limit", [&] {
         const fs::path p = dir / "full";
         qbt::fixtures::write_text_file(p, std::string(16, 'x'));
         return p;
       }, std::string(16, 'x')},
      {"a link to a regular file", [&] {
         fs::create_symlink(text, dir / "link");
         return dir / "link";
       }, "0123456789"},
      {"one byte over the limit", [&] {
         const fs::path p = dir / "long";
         qbt::fixtures::write_text_file(p, std::string(17, 'x'));
         return p;
       }, std::unexpected("file too large (17 bytes, at most 16)")},
      {"a FIFO", [&] {
         const fs::path p = dir / "fifo";
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
         return p;
       }, std::unexpected("not a regular file")},
      {"a link to /dev/zero", [&] {
         fs::create_symlink("/dev/zero", dir / "zero");
         return dir / "zero";
       }, std::unexpected("not a regular file")},
      {"a link to /dev/urandom", [&] {
         fs::create_symlink("/dev/urandom", dir / "urandom");
         return dir / "urandom";
       }, std::unexpected("not a regular file")},
      {"a directory", [&] { return dir.path(); }, std::unexpected("Is a directory")},
      {"nothing", [&] { return dir / "missing"; }, std::unexpected("No such file or directory")},
  };
  ::alarm(30);  // a FIFO that blocks the open would hang here for good
  // c.make() runs inside the loop after the alarm is armed, so a blocking open on the FIFO would
  // end the run instead of hanging it.
  for (const auto& c : cases) EXPECT_EQ(read_regular_file(c.make(), 16), c.result) << c.what;
  ::alarm(0);
}

TEST(TextFile, AHugeSparseFileIsRefusedBeforeItIsRead) {
  qbt::fixtures::TempDir dir;
  const fs::path p = dir / "huge";
  // The file starts empty and is then extended with holes, so it uses almost no disk space yet
  // reports 2^34 = 17179869184 bytes.
  ASSERT_TRUE(qbt::fixtures::write_text_file(p, ""));
  fs::resize_file(p, 1ull << 34);  // 16 GiB of holes: reading it would exhaust memory
  // With kVocabularyFileLimit at 10485760 bytes, the size must be refused from metadata, before
  // any byte is read.
  EXPECT_EQ(read_regular_file(p, qbt::platform::kVocabularyFileLimit),
            std::unexpected(std::string("file too large (17179869184 bytes, at most 10485760)")));
}

}  // namespace
