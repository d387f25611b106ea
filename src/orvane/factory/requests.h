#pragma once
// The requests the finishing loop serves one at a time: lists of the request's name and its
// arguments in the scheduler's result queue. A request is checked where it is made; the loop
// still takes one of another name from its queue and ignores it, so that nothing put there
// stops it.

#include <optional>
#include <string_view>

#include "orvane/factory/parts.h"

namespace orvane::factory {

enum class Request {
  Save,     // tid, keywords: checkpoint the registry, write the data file, settle the index row
  Read,     // tid, limit: read a task's data for the waiting client
  Fetch,    // tid, start, {}, compression, clear: write a task's steps out
  Insert,   // values: a new index row
  Replace,  // index, columns, values: an index row's update
};

const char* name_of(Request request);
// The request of that name, if there is one.
std::optional<Request> request_named(std::string_view name);
// The known request of that name; a ValueError naming the known ones otherwise.
Request checked_request(std::string_view name);

// Puts the request with its arguments into the scheduler's result queue.
void put_request(const Factory& factory, Request request, const py::tuple& args);

}  // namespace orvane::factory
