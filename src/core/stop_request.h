#pragma once
// A stop asked for by a signal (SIGINT), kept as a flag. The handler does nothing but set it, so a
// signal never breaks into the middle of the work; the worker checks the flag between its steps
// and stops in order. One request at a time per process: a worker process runs one such loop.
// A child forked while it is in force gets the signal's previous handling back.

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
};

}  // namespace orvane::core
