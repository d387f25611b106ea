#pragma once
// The dynamic values of remote calls as msgpack: None, bool, int (64-bit), float, str, bytes,
// list, tuple, dict and numpy arrays (see core/wire.h for the two extensions). numpy scalars
// travel as the Python number they hold.
#include <pybind11/pybind11.h>

#include <string>

#include "core/wire.h"

namespace kybo::rpc {

namespace py = pybind11;

// Looks up what values need once and adds kybo.RemoteError to `m`; called when the module loads.
void load_values(py::module_& m);

// Packs `value`; TypeError for a value that cannot travel, ValueError for one nested too deep,
// OverflowError for an int outside 64 bits.
void pack(orvane::core::wire::FrameBuffer& frame, py::handle value);
// Packs a tuple as a plain msgpack array (the arguments of a request).
void pack_items(orvane::core::wire::FrameBuffer& frame, py::handle sequence);
// The arguments of a request (a msgpack array) as a tuple.
py::object unpack_arguments(const msgpack::object& array);
// The Python value of `o`; ValueError for extensions that do not hold a sound array.
py::object unpack(const msgpack::object& o);

// The kind and text an exception travels as: the class name, and the one argument as text (or
// the exception's text when it has another number of arguments).
struct ErrorText {
  std::string kind, text;
};
ErrorText describe(py::error_already_set& e);
// Raises the builtin exception class named `kind` with `text`; kybo.RemoteError ("kind: text")
// when there is no such class or it is not an ordinary exception.
[[noreturn]] void raise_remote(const std::string& kind, const std::string& text);
// A max_frame argument checked against what the length prefix can carry; ValueError otherwise.
std::size_t frame_limit(long long requested);
// kybo.RemoteError, made when the module loads.
py::handle remote_error();

}  // namespace kybo::rpc
