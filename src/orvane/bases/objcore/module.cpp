/*
 * Builds the objcore module, registering ZentoAttribute before ZentoObject because
 * register_zento_object reads the ZentoAttribute class from the module.
 */
#include <pybind11/pybind11.h>

#include "orvane/bases/objcore/objcore.h"

PYBIND11_MODULE(objcore, m) {
  m.doc() = "Core objects: identity, objects built from nested dicts, nodes, observable "
            "attributes and attribute dicts.";
  orvane::objcore::register_identity(m);
  orvane::objcore::register_zento_attribute(m);
  orvane::objcore::register_zento_object(m);
  orvane::objcore::register_attribute_dict(m);
}
