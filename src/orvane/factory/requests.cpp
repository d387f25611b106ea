/*
 * Converts each `Request` to its lower-case name and back, and queues a request for the scheduler
 * as a list of the name followed by its arguments. `checked_request` is the strict path, raising
 * `ValueError` on an unknown name, while `request_named` returns nothing for one.
 */
#include "orvane/factory/requests.h"

#include <string>

#include "pyx/errors.h"

namespace orvane::factory {

namespace {

// This order is both the lookup order and the order in which names appear in the error text.
constexpr Request kRequests[] = {Request::Save, Request::Read, Request::Fetch, Request::Insert,
                                 Request::Replace};

}  // namespace

const char* name_of(Request request) {
  switch (request) {
    case Request::Save: return "save";
    case Request::Read: return "read";
    case Request::Fetch: return "fetch";
    case Request::Insert: return "insert";
    case Request::Replace: return "replace";
  }
  // Reached only for a value outside the enum's five cases.
  return "";
}

std::optional<Request> request_named(std::string_view name) {
  for (Request request : kRequests)
    if (name == name_of(request)) return request;
  return std::nullopt;
}

Request checked_request(std::string_view name) {
  if (auto request = request_named(name)) return *request;
  std::string known;
  // For the five known requests this builds "save, read, fetch, insert, replace".
  for (Request request : kRequests) known += std::string(known.empty() ? "" : ", ") + name_of(request);
  pyx::raise(PyExc_ValueError,
             "Unknown request '" + std::string(name) + "': the finishing loop serves " + known);
}

void put_request(const Factory& factory, Request request, const py::tuple& args) {
  py::list items;
  // The name goes first. For example, Save with (7, {...}) becomes ["save", 7, {...}].
  items.append(name_of(request));
  for (py::handle arg : args) items.append(arg);
  factory.scheduler().request(items);
}

}  // namespace orvane::factory
