#pragma once
// Holds a Python lock (threading or multiprocessing: anything with acquire and release) for one
// scope; the release also runs when the scope is left by an exception.

#include <pybind11/pybind11.h>

namespace pyx {

class Held {
 public:
  explicit Held(pybind11::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
  ~Held() {
    try {
      lock_.attr("release")();
    } catch (pybind11::error_already_set& e) {
      e.discard_as_unraisable("releasing a lock");
    }
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  pybind11::object lock_;
};

}  // namespace pyx
