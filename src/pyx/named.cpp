/*
 * Checks run when a function is made: a declared parameter that disagrees with its C++ type
 * becomes a std::logic_error prefixed with the function's qualname.
 */
#include "pyx/named.h"

namespace pyx::named {

void mismatch(const Signature& s, const std::string& what) {
  throw std::logic_error(s.qualname + ": " + what);
}

void settle(Signature& s, Param& p, Kind typed) {
  const std::string which = "parameter '" + p.name + "' ";
  // Only an Any C++ type may hold a different stated kind.
  if (p.kind == Kind::Typed)
    p.kind = typed;
  else if (p.kind == typed)
    mismatch(s, which + "states the kind its C++ type states already");
  else if (typed != Kind::Any)
    mismatch(s, which + "has a C++ type that cannot hold its kind");
  if (!p.annotation.empty() && p.annotation == kind_name(p.kind))
    mismatch(s, which + "repeats its kind's name as its annotation");
}

}  // namespace pyx::named
