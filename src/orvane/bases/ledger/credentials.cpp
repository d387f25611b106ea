// Passwords of the accounts: stored salted and slow, checked in constant time. A row still
// holding the unsalted digest of earlier versions is stored anew once its password was shown.
#include "core/password.h"
#include "orvane/bases/ledger/ledger.h"

namespace orvane::ledger {

namespace {


// Compare-and-set: a row whose text changed since it was read (another change won) is kept.
constexpr const char* kReplacePassword =
    "UPDATE user SET PASSWORD = ? WHERE ID = ? AND PASSWORD = ? RETURNING ID";

struct UserRow {
  py::object id;
  std::string stored, system;
  bool outdated = false;  // stored in an old form
};

core::PasswordCheck check(const std::string& password, const std::string& stored) {
  py::gil_scoped_release unlocked;
  return core::check_password(password, stored);
}

// Whether the row still held the text it was read with, and now holds the new password.
bool replace_password(Account& acc, const UserRow& row, const std::string& password) {
  py::list params;
  params.append(stored_password(password));
  params.append(row.id);
  params.append(row.stored);
  return py::len(acc.db.attr("execute")(kReplacePassword, params)) > 0;
}

// The row of a user whose password matches; LookupError or PermissionError otherwise.
UserRow shown(Account& acc, const std::string& user, const std::string& password) {
  py::list rows = lookup(acc, "ID, PASSWORD, SYSTEM", "USER", user, "user", 1);
  if (rows.empty())
    raise_logged(acc, PyExc_LookupError, "User \"" + user + "\" not found, signup first!");
  py::tuple found = rows[0].cast<py::tuple>();
  UserRow row{found[0], text_of(found[1]), text_of(found[2])};
  const core::PasswordCheck result = check(password, row.stored);
  if (!result.matches) raise_logged(acc, PyExc_PermissionError, "Wrong password!");
  row.outdated = result.outdated;
  return row;
}

py::object passwd(Account& acc, const std::string& user, const std::string& password,
                  const std::string& changed) {
  auto lock = acc.hold();
  if (!replace_password(acc, shown(acc, user, password), changed))
    raise_logged(acc, PyExc_PermissionError, "Wrong password!");
  return acc.log.attr("info")("Password of " + user + " changed successfully!");
}

}  // namespace

py::str stored_password(const std::string& password) {
  std::string stored;
  {
    py::gil_scoped_release unlocked;
    stored = core::hash_password(password);
  }
  return py::str(stored);
}

std::string verify(Account& acc, const std::string& user, const std::string& password) {
  const UserRow row = shown(acc, user, password);
  if (row.outdated) {
    try {
      replace_password(acc, row, password);
    } catch (py::error_already_set& e) {
      // The database logged its failure; the user still gets in, and is upgraded next time.
      if (!e.matches(PyExc_RuntimeError)) throw;
    }
  }
  if (row.system.empty())
    raise_logged(acc, PyExc_PermissionError, user + " not attached to any system!");
  return row.system;
}

void add_credentials(AccountClass& cls) {
  cls.method("verify",
             {pyx::req("user"),
              pyx::opt("password", py::str(kDefaultPassword))},
             "The system of a user whose password matches.",
             [](Account& acc, std::string user, std::string password) {
               return py::str(verify(acc, user, password));
             })
      .method("passwd",
              {pyx::req("user"), pyx::req("password"),
               pyx::req("new")},
              "Changes the password of a user whose present password matches.", passwd);
}

}  // namespace orvane::ledger
