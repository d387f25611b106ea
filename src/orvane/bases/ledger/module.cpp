#include <pybind11/pybind11.h>

PYBIND11_MODULE(ledger, m) { m.doc() = "Database, accounts and sign-in."; }
