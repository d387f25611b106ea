// The journaled driver: a writing session cut off at any point rolls back to the file as it was.
// A cut is a copy of the file and its journal made while the session is open, once the library
// has written its changes out.
#include "core/hdf5journal.h"

#ifdef ORVANE_WITH_HDF5

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <vector>

#include "core/hdf5file.h"

namespace fs = std::filesystem;
using namespace orvane::core::h5;

namespace {

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Hdf5Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("hdf5journal_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "cut");
    path_ = (dir_ / "data.hdf5").string();
    cut_ = (dir_ / "cut" / "data.hdf5").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A session that grows the array "g/x" by `count` entries and sets an attribute, written out
  // and copied (file and journal) to cut_ while still open; the session then ends normally.
  void cut_session(int count) {
    {
      File f = File::open_for_write(path_);
      for (int i = 0; i < count; ++i) {
        std::vector<double> value(64);
        std::iota(value.begin(), value.end(), i);
        f.append("g/x", value.data(), {Kind::Float, 8}, {64}, 0);
      }
      f.set_text_attribute("g", "snapshot", std::string(count * 10, 's'));
      ASSERT_TRUE(fs::exists(journal_path(path_)));
      flush_all();
      fs::copy_file(path_, cut_, fs::copy_options::overwrite_existing);
      fs::copy_file(journal_path(path_), journal_path(cut_), fs::copy_options::overwrite_existing);
    }
    EXPECT_FALSE(fs::exists(journal_path(path_))) << "a finished session leaves no journal";
  }

  static void flush_all() {
    const ssize_t count = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_FILE);
    std::vector<hid_t> files(static_cast<std::size_t>(count));
    H5Fget_obj_ids(H5F_OBJ_ALL, H5F_OBJ_FILE, files.size(), files.data());
    for (hid_t id : files) ASSERT_GE(H5Fflush(id, H5F_SCOPE_GLOBAL), 0);
  }

  fs::path dir_;
  std::string path_, cut_;
};

}  // namespace

TEST_F(Hdf5Journal, ACutSessionRollsBackToTheFileAsItWas) {
  cut_session(3);
  const std::string before = bytes_of(path_);
  cut_session(50);
  ASSERT_NE(bytes_of(cut_), before) << "the cut copy holds changes of the session";
  EXPECT_TRUE(roll_back(cut_));
  EXPECT_EQ(bytes_of(cut_), before);
  EXPECT_FALSE(fs::exists(journal_path(cut_)));
  EXPECT_FALSE(roll_back(cut_)) << "nothing left to roll back";
  File f = File::open_for_read(cut_);
  EXPECT_EQ(f.array_info("g/x").shape, (Shape{3, 64}));
}

TEST_F(Hdf5Journal, AFileTheCutSessionCreatedIsRemoved) {
  cut_session(2);
  ASSERT_TRUE(fs::exists(cut_));
  EXPECT_TRUE(roll_back(cut_));
  EXPECT_FALSE(fs::exists(cut_));
  EXPECT_FALSE(fs::exists(journal_path(cut_)));
}

TEST_F(Hdf5Journal, AJournalCutBeforeItsHeaderEndsLeavesTheFileAlone) {
  cut_session(2);
  const std::string before = bytes_of(path_);
  std::ofstream(journal_path(path_), std::ios::binary) << "orvj";
  EXPECT_TRUE(roll_back(path_));
  EXPECT_EQ(bytes_of(path_), before);
  EXPECT_FALSE(fs::exists(journal_path(path_)));
}

TEST_F(Hdf5Journal, ASessionGoingOnIsLeftAloneByThisAndOtherProcesses) {
  cut_session(1);
  File writing = File::open_for_write(path_);
  const std::string file = bytes_of(path_);
  EXPECT_FALSE(roll_back(path_));
  // Another name of the same file, so that the child does not know the session as its own. (The
  // writer's lock is its process's: opening the journal here, as reading it would, would drop it.)
  fs::create_directory_symlink(dir_, dir_ / "alias");
  const pid_t child = fork();
  if (child == 0) _exit(roll_back((dir_ / "alias" / "data.hdf5").string()) ? 1 : 0);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::exists(journal_path(path_)));
  EXPECT_EQ(bytes_of(path_), file);
}

#endif  // ORVANE_WITH_HDF5
