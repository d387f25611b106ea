#pragma once
// The form an item takes between the pipeline's processes. An instruction of one of the package's
// kinds whose attributes are dynamic values (None, truth values, 64-bit integers, reals, texts,
// bytes, lists, tuples, dicts, numeric numpy arrays and scalars) is written as its kind and its
// attributes in tagged values, never pickled; any other item (a class of its own, a big integer,
// an object of another kind anywhere inside) travels pickled whole, as multiprocessing would
// send it.
#include <pybind11/pybind11.h>

#include <string_view>

#include "core/image.h"

namespace orvane::pipeline {

namespace py = pybind11;

// Writes `item` into `out`, which is cleared first. Raises what pickling raises for an item that
// is neither compact nor picklable.
void encode_message(py::handle item, core::image::Writer& out);
// The item a message holds; a damaged message raises RuntimeError.
py::object decode_message(std::string_view message);

}  // namespace orvane::pipeline
