#include "pyx/named.h"

namespace pyx::named {

void mismatch(const Signature& s, const std::string& what) {
  throw std::logic_error(s.qualname + ": " + what);
}

}  // namespace pyx::named
