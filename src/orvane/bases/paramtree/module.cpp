/*
 * Builds the paramtree module: it registers the git repository type, creates the ZentoRegistry
 * class, lets each concern add its methods to that class, and then registers the snapshot type.
 */
#include <pybind11/pybind11.h>

#include "orvane/bases/paramtree/registry.h"

PYBIND11_MODULE(paramtree, m) {
  namespace pt = orvane::paramtree;
  m.doc() = "The parameter registry.";
  pt::register_git_repository(m);
  // Every concern and the snapshot share this one Imports, whose module lookups run here, when the
  // module is imported.
  const auto imports = std::make_shared<const pt::Imports>();
  pt::RegistryClass cls(m, "ZentoRegistry",
                        "ZentoRegistry is designed to manage all the information.\n    The "
                        "filename saved by checkpoint() is an alias of the registry.\n    ");
  pt::add_tree(cls, imports);
  pt::add_modify(cls, imports);
  pt::add_query(cls, imports);
  pt::add_links(cls, imports);
  pt::add_limits(cls, imports);
  pt::add_persistence(m, cls, imports);
  pt::register_snapshot(m, imports);
}
