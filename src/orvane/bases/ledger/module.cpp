/*
 * Builds the ledger module: one shared set of imported objects is made once and handed to the
 * database and account registrations.
 */
#include <pybind11/pybind11.h>

#include "orvane/bases/ledger/ledger.h"

PYBIND11_MODULE(ledger, m) {
  m.doc() = "Database, accounts and sign-in.";
  const auto imports = std::make_shared<const orvane::ledger::Imports>();
  orvane::ledger::register_schema(m);
  orvane::ledger::register_database(m, imports);
  orvane::ledger::register_account(m, imports);
}
