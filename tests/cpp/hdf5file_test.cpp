/*
 * Tests the HDF5 file wrapper, built only when ORVANE_WITH_HDF5 is defined. Each append adds one
 * entry along a leading axis, so N entries of shape S form an array of shape {N, S...}. Later
 * opens continue after the stored entries, and an entry with a mismatched shape is refused without
 * changing the array. Other tests cover round trips of bool, complex and UTF-8 attribute values,
 * sorted member listing, group removal, and opening failures that leave the file on disk as it
 * was.
 */
#include "core/hdf5file.h"

#ifdef ORVANE_WITH_HDF5

#include <gtest/gtest.h>

#include <complex>
#include <filesystem>
#include <fstream>
#include <numeric>

namespace fs = std::filesystem;
using namespace orvane::core::h5;

namespace {

class Hdf5File : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name includes the random seed and the test name, so tests and runs do not
    // share files. The directory is also emptied first in case an earlier run left it behind.
    dir_ = fs::temp_directory_path() /
           ("hdf5file_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "data.hdf5").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string path_;
};

// An element of kind Float with 8 bytes, which matches double.
constexpr ElementType kDouble{Kind::Float, 8};

}  // namespace

TEST_F(Hdf5File, AppendsGrowTheLeadingAxisAndReadBackInOrder) {
  {
    File f = File::open_for_write(path_);
    for (int step = 0; step < 3; ++step) {
      std::vector<double> value(4);
      // Step s stores s*10 to s*10+3, so the three entries read back as 0..3, 10..13 and 20..23 in
      // append order.
      std::iota(value.begin(), value.end(), step * 10.0);
      f.append("task/7/S", value.data(), kDouble, {4}, 0);
    }
  }
  File f = File::open_for_read(path_);
  const ArrayInfo info = f.array_info("task/7/S");
  EXPECT_EQ(info.type, kDouble);
  // Three entries of shape {4} give the shape {3, 4}.
  EXPECT_EQ(info.shape, (Shape{3, 4}));
  std::vector<double> all(12);
  f.read_array("task/7/S", all.data(), kDouble);
  EXPECT_EQ(all, (std::vector<double>{0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23}));
}

TEST_F(Hdf5File, LaterOpeningsAppendAfterTheStoredEntries) {
  const std::int32_t a[2] = {1, 2}, b[2] = {3, 4};
  // Each temporary File is closed at the end of its statement, so the second append goes through a
  // separate open.
  File::open_for_write(path_).append("g/x", a, {Kind::Int, 4}, {2}, 5);
  File::open_for_write(path_).append("g/x", b, {Kind::Int, 4}, {2}, 5);
  File f = File::open_for_read(path_);
  std::int32_t all[4];
  f.read_array("g/x", all, {Kind::Int, 4});
  EXPECT_EQ(std::vector<std::int32_t>(all, all + 4), (std::vector<std::int32_t>{1, 2, 3, 4}));
}

TEST_F(Hdf5File, ScalarValuesMakeAOneAxisArray) {
  File f = File::open_for_write(path_);
  // An empty shape is a scalar entry, so two appends make a one-axis array of length 2.
  for (double v : {1.5, 2.5}) f.append("s", &v, kDouble, {}, 0);
  EXPECT_EQ(f.array_info("s").shape, (Shape{2}));
}

TEST_F(Hdf5File, EmptyValuesAreStoredWithTheirShape) {
  File f = File::open_for_write(path_);
  // An entry of shape {3, 0} holds no elements, so the data pointer may be null. Two such appends
  // give {2, 3, 0}.
  for (int i = 0; i < 2; ++i) f.append("e", nullptr, kDouble, {3, 0}, 4);
  EXPECT_EQ(f.array_info("e").shape, (Shape{2, 3, 0}));
  double nothing = 0;
  // {3, 1} does not match the stored entry shape {3, 0}, so the append is refused.
  EXPECT_THROW(f.append("e", &nothing, kDouble, {3, 1}, 0), Error);
}

TEST_F(Hdf5File, MismatchedValuesAreRefusedAndLeaveTheArrayUnchanged) {
  File f = File::open_for_write(path_);
  const double v[4] = {1, 2, 3, 4};
  f.append("x", v, kDouble, {4}, 0);
  for (const Shape& bad : {Shape{3}, Shape{5}, Shape{2, 2}, Shape{0}})
    EXPECT_THROW(f.append("x", v, kDouble, bad, 0), Error) << bad.size();
  // After four refused appends the array still holds its single entry.
  EXPECT_EQ(f.array_info("x").shape, (Shape{1, 4}));
}

TEST_F(Hdf5File, BoolAndComplexRoundTrip) {
  File f = File::open_for_write(path_);
  const bool flags[3] = {true, false, true};
  f.append("b", flags, {Kind::Bool, 1}, {3}, 0);
  const std::complex<double> iq[2] = {{1, -1}, {0.5, 2}};
  f.append("c", iq, {Kind::Complex, 16}, {2}, 0);
  EXPECT_EQ(f.array_info("b").type, (ElementType{Kind::Bool, 1}));
  EXPECT_EQ(f.array_info("c").type, (ElementType{Kind::Complex, 16}));
  bool flags_back[3];
  std::complex<double> iq_back[2];
  f.read_array("b", flags_back, {Kind::Bool, 1});
  f.read_array("c", iq_back, {Kind::Complex, 16});
  EXPECT_TRUE(flags_back[0] && !flags_back[1] && flags_back[2]);
  EXPECT_EQ(iq_back[1], iq[1]);
}

TEST_F(Hdf5File, TextAttributeIsCreatedThenReplacedAndKeepsUtf8) {
  File f = File::open_for_write(path_);
  f.require_group("a/b/c");
  EXPECT_FALSE(f.text_attribute("a/b/c", "snapshot").has_value());
  f.set_text_attribute("a/b/c", "snapshot", "first");
  // The second set replaces the first value. The non-ASCII characters must come back byte for
  // byte.
  f.set_text_attribute("a/b/c", "snapshot", "{\"k\": \"µs ≥ 1\"}");
  EXPECT_EQ(f.text_attribute("a/b/c", "snapshot").value(), "{\"k\": \"µs ≥ 1\"}");
}

TEST_F(Hdf5File, MembersListArraysAndGroupsByName) {
  File f = File::open_for_write(path_);
  const double v = 1;
  f.append("t/z", &v, kDouble, {}, 0);
  f.append("t/a", &v, kDouble, {}, 0);
  f.require_group("t/sub");
  // Members are listed sorted by name ("a", "sub", "z"), and each is marked as an array or a
  // group.
  const auto members = f.members("t");
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].name, "a");
  EXPECT_TRUE(members[0].is_array);
  EXPECT_EQ(members[1].name, "sub");
  EXPECT_FALSE(members[1].is_array);
  EXPECT_THROW(f.members("nothing/here"), NotFound);
}

TEST_F(Hdf5File, RemoveDropsTheGroupAndReportsAMissingOne) {
  File f = File::open_for_write(path_);
  const double v = 1;
  f.append("r/1/x", &v, kDouble, {}, 0);
  f.append("r/12/x", &v, kDouble, {}, 0);
  // Removing "r/1" must not touch "r/12", even though one name is a prefix of the other.
  f.remove("r/1");
  EXPECT_FALSE(f.exists("r/1"));
  EXPECT_TRUE(f.exists("r/12/x"));
  EXPECT_THROW(f.remove("r/1"), NotFound);
  // An array removed and written again starts afresh.
  f.append("r/12/x", &v, kDouble, {}, 0);
  f.remove("r/12");
  f.append("r/12/x", &v, kDouble, {}, 0);
  // A shape of {1} shows the array re-created after removal holds only the new entry and not the
  // old one.
  EXPECT_EQ(f.array_info("r/12/x").shape, (Shape{1}));
}

TEST_F(Hdf5File, OpeningFailuresNeverTouchTheFile) {
  // Opening a missing file for reading fails without creating it.
  EXPECT_THROW(File::open_for_read(path_), Error);
  EXPECT_FALSE(fs::exists(path_));
  { std::ofstream(path_) << "not an hdf5 file"; }
  // A file that is not HDF5 is refused for writing, and its bytes stay as they were.
  EXPECT_THROW(File::open_for_write(path_), Error);
  std::ifstream in(path_);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "not an hdf5 file");
  EXPECT_THROW(File::open_for_write((dir_ / "gone" / "x.hdf5").string()), Error);
}

#endif  // ORVANE_WITH_HDF5
