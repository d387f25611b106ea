#pragma once
// A stop asked for by a signal (SIGINT), kept as a flag. The handler does nothing but set it, so a
// signal never breaks into the middle of the work; the worker checks the flag between its steps
// and stops in order. One flag per process: a worker process runs one such loop.
#include <signal.h>

namespace orvane::core {

class StopRequest {
 public:
  // Clears the flag and makes `signal` set it. Throws std::system_error.
  explicit StopRequest(int signal);
  // Gives the signal back its previous handling.
  ~StopRequest();
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  // True once the signal has arrived.
  bool asked() const;

 private:
  int signal_;
  struct sigaction previous_ {};
};

}  // namespace orvane::core
