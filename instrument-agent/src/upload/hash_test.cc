/*
 * Tests the hashing helpers by comparing file digests with sha256_hex over the same bytes in
 * memory. The sizes are chosen around the 1 MiB read buffer and the 256 KiB read piece, and the
 * keeps are both larger and smaller than the file.
 */
#include "upload/hash.h"

#include "platform/append_file.h"
#include "platform/file.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <random>

namespace vi {
namespace {

namespace fs = std::filesystem;

// The digest of zero bytes, as the first check of KnownDigests asserts.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class HashFile : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    testing::write_bytes(p, bytes);
    return p;
  }
  testing::TempDir tmp_{"vi-hash"};
  fs::path dir_ = tmp_.path();
};

std::string pseudo_random_bytes(std::size_t n) {
  // A fixed seed gives the same bytes on every run, so a failure repeats.
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), kEmptyDigest);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(HexLower, HighNibbleFirstLowerCase) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff, 0x10};
  EXPECT_EQ(hex_lower(bytes), "000fa5ff10");
  EXPECT_EQ(hex_lower({}), "");
}

TEST_F(HashFile, EmptyFileGivesTheEmptyMessageDigest) {
  auto h = hash_file(write("empty", ""));
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->sha256, kEmptyDigest);
  EXPECT_EQ(h->bytes, 0u);
}

TEST_F(HashFile, SizesAroundTheBufferMatchTheInMemoryDigest) {
  // One byte short of the 1 MiB buffer, exactly one buffer, one byte more, and three buffers plus
  // 7, so the data ends short of, exactly on, or just past a buffer boundary.
  for (std::size_t n :
       {std::size_t{1048575}, std::size_t{1048576}, std::size_t{1048577}, std::size_t{3 * 1048576 + 7}}) {
    std::string bytes = pseudo_random_bytes(n);
    // Appending (not "f" + text) keeps GCC 12's -O3 free of a false -Wrestrict.
    std::string name = "f";
    name += std::to_string(n);
    auto h = hash_file(write(name, bytes));
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->bytes, n);
    EXPECT_EQ(h->sha256, sha256_hex(bytes)) << n;
    EXPECT_EQ(h->sha256.size(), 64u);
    EXPECT_EQ(h->sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST_F(HashFile, FileKeptOpenForWritingCanBeHashed) {
  fs::path p = write("open", "partial");
  auto writer = platform::AppendFile::open(p);
  // The appender stays open through the hash, and the digest covers its 4 appended bytes too.
  ASSERT_TRUE(writer && writer->write("more") == 4u);
  auto h = hash_file(p);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->sha256, sha256_hex("partialmore"));
}

// The digest and the kept bytes must not depend on where the pieces of the
// read fall, nor on a kept size that is wrong because the file changed since.
TEST_F(HashFile, ReadAndHashKeepsWhatFitsAndHashesEverything) {
  // Equal to the read piece in hash.cc, so the cases fall just around piece boundaries.
  const std::size_t piece = 256 << 10;
  struct Case {
    std::size_t size;
    std::size_t keep;
  } cases[] = {
      {0, 1},          {1, 2},     {piece - 1, piece}, {piece, piece + 1}, {piece + 1, piece + 2},
      {3 * piece + 5, 3 * piece + 6},
      {2 * piece + 3, 10},  // the file grew: the rest is hashed, not kept
      {1000, 5000},         // the file shrank
      {700, 0},
  };
  for (const Case& c : cases) {
    const std::string bytes = pseudo_random_bytes(c.size);
    std::string name = "r";
    name += std::to_string(c.size);
    auto file = platform::InputFile::open(write(name, bytes));
    ASSERT_TRUE(file) << file.error().message();
    std::string kept(c.keep, '\0');
    // kept is a string of c.keep zero bytes, passed as the span that read_and_hash may fill.
    auto read = read_and_hash(*file, kept);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->bytes, c.size);
    EXPECT_EQ(read->sha256, sha256_hex(bytes)) << c.size << " bytes, " << c.keep << " kept";
    // Only the bytes that both the file and the keep hold can be compared; with a keep of 0,
    // nothing is compared.
    const std::size_t n = std::min(c.size, c.keep);
    EXPECT_TRUE(kept.compare(0, n, bytes, 0, n) == 0) << c.size << " bytes, " << c.keep << " kept";
  }
}

TEST_F(HashFile, MissingFileGivesTheSystemsNotFoundError) {
  auto h = hash_file(dir_ / "missing");
  ASSERT_FALSE(h);
  // ENOENT and ERROR_FILE_NOT_FOUND are both 2.
  EXPECT_EQ(h.error().os_code(), 2);
  EXPECT_NE(h.error().message().find("(os error 2)"), std::string::npos);
  // The error carries no cause, being the system's error without context.
  EXPECT_EQ(h.error().cause(), nullptr);
}

}  // namespace
}  // namespace vi
