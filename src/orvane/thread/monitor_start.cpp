// The start-up MonitorThread and MonitorProcess share.
#include <cctype>
#include <string>

#include "orvane/thread/monitor.h"

namespace orvane::thread {

// For MonitorThread the order is target, name, daemon, args, kwds, parent; for MonitorProcess,
// with nothing between or after, it is target, name, args, kwds.
std::vector<pyx::Param> monitor_params(std::initializer_list<pyx::Param> between,
                                       std::initializer_list<pyx::Param> after) {
  std::vector<pyx::Param> params = {pyx::opt("target", py::none(), "Callable | None"),
                                    pyx::opt("name", py::none(), "str | None")};
  params.insert(params.end(), between.begin(), between.end());
  params.push_back(pyx::opt("args", py::tuple(), "tuple"));
  params.push_back(pyx::opt("kwds", py::dict()));
  params.insert(params.end(), after.begin(), after.end());
  return params;
}

void launch(const Base& base, py::handle self, py::handle target, py::handle name,
            py::handle args, py::dict kwds,
            std::initializer_list<std::pair<const char*, py::handle>> fields) {
  // The base __init__ runs first because it sets its own target, args, kwargs and name, which the
  // assignments below then overwrite; running it later would undo them.
  base.init(self);
  self.attr("_target") = target;
  self.attr("_args") = args;
  self.attr("_kwargs") = kwds;
  // A None name keeps the default name the base __init__ generated.
  if (!name.is_none()) self.attr(base.name_field) = name;
  for (const auto& [field, value] : fields) self.attr(field) = value;
  // start comes last so the thread or process sees every field set above, including daemon, which
  // has to be set before the start.
  self.attr("start")();
}

void add_is_active(pyx::ClassBuilder& cls, const Base& base) {
  // For a thread this gives "Thread {} is terminated!", which is formatted with the name when
  // printed.
  const std::string said = std::string(base.noun) + " {} is terminated!";
  std::string noun = base.noun;
  // The noun is lowercased only for the docstring, for example "thread".
  for (char& c : noun) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  py::object print = py::module_::import("builtins").attr("print");
  cls.method("is_active", {}, "Prints '" + said + "' when the " + noun + " has ended.",
             [print, said](py::handle self) {
               // Nothing is printed while the monitor is alive; launch always starts it, so a
               // false is_alive means it has ended.
               if (!py::bool_(self.attr("is_alive")()))
                 print(py::str(said).format(self.attr("name")));
             });
}

}  // namespace orvane::thread
