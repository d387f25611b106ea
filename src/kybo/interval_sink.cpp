#include "interval_sink.h"

#include <spdlog/details/os.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace kybo {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

IntervalFileSink::IntervalFileSink(std::string base, std::chrono::seconds period,
                                   std::size_t max_files, std::string stamp)
    : stamp_(std::move(stamp)), period_(period), max_files_(max_files) {
  std::tie(stem_, extension_) = spdlog::details::file_helper::split_by_extension(base);
  // Files left by an earlier run count towards the limit: they are ours when they have our stem,
  // our extension and a stamp of our format's length. Their names sort by time.
  const fs::path stem(stem_);
  const std::size_t length = name_at(0).size();
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(stem.parent_path().empty() ? "." : stem.parent_path(), ec)) {
    const std::string name = (stem.parent_path() / entry.path().filename()).string();
    if (name.size() == length && name.starts_with(stem_ + "_") && name.ends_with(extension_))
      found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  files_.assign(found.begin(), found.end());
  open(Clock::now());
}

std::string IntervalFileSink::name_at(std::time_t when) const {
  const std::tm local = spdlog::details::os::localtime(when);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, stamp_.c_str(), &local);
  return stem_ + "_" + std::string(text, n) + extension_;
}

void IntervalFileSink::open(Clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  const auto start = seconds - seconds % period_;
  next_ = Clock::time_point(start + period_);
  const std::string name = name_at(static_cast<std::time_t>(start.count()));
  file_.open(name, false);
  if (files_.empty() || files_.back() != name) files_.push_back(name);
  keep_newest();
}

void IntervalFileSink::keep_newest() {
  if (max_files_ == 0) return;
  while (files_.size() > max_files_) {
    // Another process writing the same log may have removed it already: that is fine.
    spdlog::details::os::remove_if_exists(files_.front());
    files_.pop_front();
  }
}

void IntervalFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (msg.time >= next_) open(msg.time);
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  file_.write(line);
}

}  // namespace kybo
