// Sign-in: login binds a client address to a verified user and system and loads the system's
// registry on first use; authorize lets through the addresses that logged in.
#include "orvane/bases/ledger/ledger.h"
#include "pyx/errors.h"

namespace orvane::ledger {

namespace {


// The address as the key of the connection table. Lists are taken too: remote calls may carry
// a tuple as a list.
py::tuple address_key(py::handle address) {
  if (PyTuple_Check(address.ptr())) return py::reinterpret_borrow<py::tuple>(address);
  if (PyList_Check(address.ptr())) return py::tuple(py::reinterpret_borrow<py::list>(address));
  pyx::raise(PyExc_TypeError, "Argument 'address' has incorrect type (expected tuple, got " +
                                  pyx::type_name(address) + ")");
}

py::object login(Account& acc, const Imports& im, const std::string& user,
                 const std::string& password, py::handle address_value) {
  py::tuple address = address_key(address_value);
  auto lock = acc.hold();
  const std::string system = checked_system(verify(acc, user, password));
  acc.connection[address] = py::make_tuple(user, system);
  if (!acc.queues.contains(user)) acc.queues[py::str(user)] = message_queue(im);
  if (!acc.registries.contains(system)) {
    py::object cpdir = (acc.home / py::str("cfg") / py::str(system)).attr("with_suffix")(".ckpt");
    acc.registries[py::str(system)] =
        im.paramtree.attr("ZentoRegistry")(py::arg("cpdir") = cpdir);
  }
  py::object loaded = acc.registries[py::str(system)].attr("load")("");
  return py::str("LOGINED[" + user + "], " + text_of(loaded));
}

void authorize(Account& acc, py::handle address_value) {
  py::tuple address = address_key(address_value);
  if (address.size() != 2)
    pyx::raise(PyExc_ValueError, "An address is a (host, port) pair, got " +
                                     text_of(py::repr(address)));
  if (!acc.connection.contains(address)) pyx::raise(PyExc_PermissionError, "Please login first!");
}

}  // namespace

void add_signin(AccountClass& cls, const ImportsRef& im) {
  cls.method("login",
             {pyx::req("user"),
              pyx::opt("password", py::str(kDefaultPassword)),
              pyx::opt("address", py::tuple(), "tuple")},
             "Log a client in: bind its address to the verified user and the user's system, and "
             "load the system's registry.",
             [im](Account& acc, std::string user, std::string password, py::handle address) {
               return login(acc, *im, user, password, address);
             })
      .method("authorize",
              {pyx::req("function"), pyx::req("address", "tuple")},
              "Raises PermissionError unless the client at address (host, port) is logged in.",
              [](Account& acc, std::string, py::handle address) { authorize(acc, address); });
}

}  // namespace orvane::ledger
