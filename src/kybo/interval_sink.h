#pragma once
// A file sink that starts a new file at every whole period of `period` seconds and keeps the
// newest `max_files` files (0 keeps all). spdlog's own sinks rotate hourly and daily only; this
// covers the shorter periods with the same file naming (base_<time stamp>.ext).
#include <spdlog/details/file_helper.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <deque>
#include <string>

namespace kybo {

class IntervalFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  // `stamp` is the strftime format of the time stamp in the file names.
  IntervalFileSink(std::string base, std::chrono::seconds period, std::size_t max_files,
                   std::string stamp);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override { file_.flush(); }

 private:
  void open(std::chrono::system_clock::time_point now);
  std::string name_at(std::time_t when) const;
  void keep_newest();

  std::string stem_;
  std::string extension_;
  std::string stamp_;
  std::chrono::seconds period_;
  std::size_t max_files_;
  std::chrono::system_clock::time_point next_;
  std::deque<std::string> files_;  // oldest first, the open file last
  spdlog::details::file_helper file_;
};

}  // namespace kybo
