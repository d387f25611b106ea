// kybo.Server publishes the public methods of an object over TCP, one thread per connection;
// kybo.client() tells the object's code who sent the request being served.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/rpc_listener.h"
#include "core/service_port.h"
#include "kybo.h"
#include "log_setup.h"
#include "pyx/errors.h"
#include "pyx/native.h"
#include "rpc_values.h"
#include "tls_options.h"

namespace kybo {

namespace py = pybind11;
namespace wire = orvane::core::wire;
using orvane::core::FrameSocket;
using orvane::core::Peer;
using TlsRole = orvane::core::TlsContext::Role;

namespace {

// The client whose request this thread is serving.
thread_local const Peer* current_client = nullptr;

// Scoped marker for one call: kybo.client() reads the pointer it sets, and clearing it afterwards
// makes client() raise LookupError between calls.
struct ServingClient {
  explicit ServingClient(const Peer& peer) { current_client = &peer; }
  ~ServingClient() { current_client = nullptr; }
};

// Owned by the Server, while connection threads keep only a raw pointer to it; close() frees it
// after the listener has closed, or hands it to a closer thread.
struct Service {
  py::object target;
  std::string name;
  std::size_t max_frame = wire::kDefaultMaxFrame;
};

// The service whose connection this thread serves.
thread_local const Service* serving = nullptr;

// A connection thread's Python thread state, kept for the connection's life; the GIL is taken
// only while a request is turned into a call and its result into a reply.
class PythonThread {
 public:
  // PyGILState_Ensure takes the GIL and a thread state for this thread; PyEval_SaveThread releases
  // the GIL at once and keeps the state for later re-entry.
  PythonThread() : gil_(PyGILState_Ensure()), state_(PyEval_SaveThread()) {}
  // Undoes the constructor in reverse order: takes the GIL back, then releases the GILState.
  ~PythonThread() {
    PyEval_RestoreThread(state_);
    PyGILState_Release(gil_);
  }
  // Takes the GIL for one request with the thread's saved state and releases it on exit, storing
  // the state back.
  class Held {
   public:
    explicit Held(PythonThread& t) : t_(t) { PyEval_RestoreThread(t_.state_); }
    ~Held() { t_.state_ = PyEval_SaveThread(); }

   private:
    PythonThread& t_;
  };

 private:
  PyGILState_STATE gil_;
  PyThreadState* state_;
};

// Cleared first, so a partly packed result is discarded. Finished with wire::kLargestFrame rather
// than the service's max_frame, so an error about an oversized reply is not held to the limit it
// reports.
void error_reply(wire::FrameBuffer& out, std::optional<std::uint64_t> msgid, std::string_view kind,
                 std::string_view text) {
  out.clear();
  wire::pack_error(out, msgid, kind, text);
  out.finish(wire::kLargestFrame);
}

// Only names that do not start with '_' are looked up, with None as the default. A missing
// attribute, a non-callable attribute and a private name all raise AttributeError.
py::object command(const Service& s, std::string_view name) {
  const std::string text(name);
  py::object method;
  if (!name.empty() && name[0] != '_') method = py::getattr(s.target, text.c_str(), py::none());
  if (method.is_none() || !PyCallable_Check(method.ptr()))
    pyx::raise(PyExc_AttributeError, s.name + " has no command '" + text + "'");
  return method;
}

// Calls the command a request names and packs its reply; the GIL is held.
void call(const Service& s, const wire::Request& r, wire::FrameBuffer& out) {
  try {
    py::object method = command(s, r.method);
    py::object args = rpc::unpack_arguments(r.args);
    py::dict kwargs;
    // Keywords arrive as a msgpack map; a key that is not a string fails the whole call with
    // TypeError.
    for (std::uint32_t i = 0; i < r.kwargs.via.map.size; ++i) {
      const auto& kv = r.kwargs.via.map.ptr[i];
      if (kv.key.type != msgpack::type::STR)
        pyx::raise(PyExc_TypeError, "keyword names must be texts");
      kwargs[rpc::unpack(kv.key)] = rpc::unpack(kv.val);
    }
    // PyObject_Call returns a new reference or null with a Python error set; the null case is
    // rethrown as error_already_set.
    py::object result = py::reinterpret_steal<py::object>(
        PyObject_Call(method.ptr(), args.ptr(), kwargs.ptr()));
    if (!result) throw py::error_already_set();
    wire::begin_result(out, r.msgid);
    rpc::pack(out, result);
    // A result whose packed form exceeds max_frame makes finish throw WireError, and the client
    // gets a ValueError reply instead.
    out.finish(s.max_frame);
  } catch (py::error_already_set& e) {
    const rpc::ErrorText error = rpc::describe(e);
    error_reply(out, r.msgid, error.kind, error.text);
  } catch (const wire::WireError& e) {
    error_reply(out, r.msgid, "ValueError", e.what());
  }
}

// The reply to one request frame.
void answer(const Service& s, PythonThread& thread, const Peer& peer, std::string_view body,
            wire::FrameBuffer& out) {
  msgpack::object_handle frame;
  wire::Request request;
  try {
    // A frame that cannot be parsed is answered without taking the GIL, using whatever id msgid_of
    // finds in it.
    frame = wire::unpack(body);
    request = wire::parse_request(frame.get());
  } catch (const wire::WireError& e) {
    return error_reply(out, wire::msgid_of(frame.get()), "ValueError", e.what());
  }
  // The GIL is taken before the client is set, and the reverse destruction order clears the client
  // before releasing the GIL.
  PythonThread::Held gil(thread);
  ServingClient serving(peer);
  call(s, request, out);
}

void serve(const Service& s, FrameSocket& socket) {
  // This thread-local lets Server::close tell whether it is being called by one of this server's
  // own commands.
  serving = &s;
  PythonThread thread;
  wire::FrameBuffer hello;
  // The service name is sent before any request is read; the client compares it with the name it
  // asked for.
  wire::pack_announce(hello, s.name);
  hello.finish(wire::kLargestFrame);
  socket.send(hello.data(), hello.size());
  wire::FrameBuffer reply;  // one for the connection: a long reply leaves its memory to the next
  for (;;) {
    reply.clear();
    std::optional<std::string_view> body;
    try {
      // Returns nullopt once the peer has closed, which ends the loop below.
      body = socket.next(s.max_frame);
    } catch (const wire::FrameTooLarge& e) {
      error_reply(reply, std::nullopt, "ValueError", e.what());
      socket.send(reply.data(), reply.size());
      socket.discard(e.length);
      continue;
    }
    // Returning ends the connection; the PythonThread destructor then gives back the thread state.
    if (!body) return;
    answer(s, thread, socket.peer(), *body, reply);
    socket.send(reply.data(), reply.size());
  }
}

struct Server {
  std::unique_ptr<Service> service;
  std::unique_ptr<orvane::core::Listener> listener;
  Peer address;      // kept after closing
  std::string name;  // kept after closing
  ~Server();
  void close();
};

// Servers still open, closed when the interpreter exits: their threads must not outlive it.
std::set<Server*>& open_servers() {
  // Allocated once and never freed, so it can still be used while the process exits.
  static auto* servers = new std::set<Server*>;
  return *servers;
}

Server::~Server() { close(); }

// Closes that one of a server's own commands asked for; joined at exit.
std::vector<std::thread>& closers() {
  // Never freed; the atexit handler joins these threads and empties the vector.
  static auto* threads = new std::vector<std::thread>;
  return *threads;
}

void Server::close() {
  // Whoever takes the listener closes it; a second caller meanwhile finds nothing to do.
  std::unique_ptr<orvane::core::Listener> closing = std::move(listener);
  if (!closing) return;
  open_servers().erase(this);
  // E.g. a command of server A that calls A.close() runs on one of A's connection threads, where
  // serving is A's service.
  if (serving == service.get()) {
    // A command of this server stops it: waiting here would be waiting for this very thread.
    // Another thread finishes the close once the command has answered.
    closers().emplace_back([closing = std::move(closing), done = std::move(service)]() mutable {
      closing->close();
      closing.reset();
      const PyGILState_STATE gil = PyGILState_Ensure();
      done.reset();
      PyGILState_Release(gil);
    });
    return;
  }
  {
    // The GIL is released because closing waits for connection threads, and they need the GIL to
    // finish their running requests.
    py::gil_scoped_release unlocked;
    closing->close();
  }
  closing.reset();
  service.reset();  // every connection thread has ended: the target may go
}

// Plain TCP beyond the machine itself lets anyone on the network call in and read along.
void warn_if_exposed(const Server& server, const orvane::core::TlsContext* tls) {
  std::error_code ec;
  const asio::ip::address bound = asio::ip::make_address(server.address.host, ec);
  if (tls || ec || bound.is_loopback()) return;
  logsetup::write(logsetup::Warning, "Server",
                  server.name + " listens on " + server.address.host + ":" +
                      std::to_string(server.address.port) +
                      " without TLS: anyone who can reach this address can call its commands "
                      "and read or alter every request and reply, passwords included. Give "
                      "certfile and keyfile to encrypt the connections, or listen on 127.0.0.1.");
}

void start(Server& server, py::object target, std::string name, std::string host, long long port,
           long long max_frame, long long connections, double idle, py::handle certfile,
           py::handle keyfile, py::handle cafile) {
  // Unlike the client, port 0 is accepted here; it asks for a free port.
  if (port < 0 || port > 65535) pyx::raise(PyExc_ValueError, "port must lie between 0 and 65535");
  auto service = std::make_unique<Service>();
  service->target = std::move(target);
  service->name = std::move(name);
  service->max_frame = rpc::frame_limit(max_frame);
  if (connections < 1) pyx::raise(PyExc_ValueError, "max_connections must be at least 1");
  // Idle must lie between 0 and 1e9 seconds, and NaN fails both comparisons. It is converted to
  // milliseconds with a floor of 1, e.g. 0.0004 s becomes 1 ms.
  if (!(idle > 0 && idle < 1e9)) pyx::raise(PyExc_ValueError, "idle_timeout must be positive");
  const orvane::core::ConnectionLimits limits{
      static_cast<std::size_t>(connections),
      std::chrono::milliseconds(std::max(1LL, static_cast<long long>(idle * 1000)))};
  const auto tls = rpc::tls_context(TlsRole::Server, certfile, keyfile, cafile);
  // The listener's handler captures this raw pointer; it stays valid because the Service lives
  // until close() has stopped the listener.
  const Service* s = service.get();
  try {
    // Released while binding, because connection threads that the listener starts take the GIL
    // themselves.
    py::gil_scoped_release unlocked;
    server.listener = std::make_unique<orvane::core::Listener>(
        host, static_cast<std::uint16_t>(port), [s](FrameSocket& socket) { serve(*s, socket); },
        limits, tls);
  } catch (const std::system_error& e) {
    // Raises OSError(errno, message) with host:port appended to the message.
    PyErr_SetObject(PyExc_OSError, py::make_tuple(e.code().value(), std::string(e.what()) + ": " +
                                                      host + ":" + std::to_string(port)).ptr());
    throw py::error_already_set();
  }
  // Read back from the listener, so a request for port 0 reports the port that was actually
  // picked.
  server.address = server.listener->address();
  server.name = service->name;
  // The Service moves into the server only after the listener exists; a failed bind frees it on
  // the way out.
  server.service = std::move(service);
  open_servers().insert(&server);
  // Written through the log setup, so before ilog is called the warning appears on standard error.
  warn_if_exposed(server, tls.get());
}

}  // namespace

void register_rpc_server(py::module_& m) {
  rpc::load_values(m);
  using S = Server&;
  pyx::NativeClass<Server> cls(m, "Server",
                               "Publishes the public methods of an object as remote commands.");
  std::vector<pyx::Param> params = {
      pyx::req("target"), pyx::opt("name", py::str("ZentoServer")),
      pyx::opt("host", py::str("127.0.0.1")),
      pyx::opt("port", py::int_(orvane::core::kServicePort)),
      pyx::opt("max_frame", py::int_(wire::kDefaultMaxFrame)),
      pyx::opt("max_connections", py::int_(orvane::core::kDefaultLimits.connections)),
      pyx::opt("idle_timeout",
               py::float_(std::chrono::duration<double>(orvane::core::kDefaultLimits.idle).count()))};
  for (pyx::Param& p : rpc::tls_params()) params.push_back(std::move(p));
  cls.init(params,
           "Serves target's methods whose names do not start with '_' on host:port (port 0 "
           "picks a free one), announcing the service name to every client. Each connection "
           "is served by a thread of its own; a request longer than max_frame bytes, or a reply "
           "that would be, gets an error reply instead. A client beyond max_connections is "
           "refused with a reason; one that neither sends nor reads for idle_timeout seconds "
           "(outside its running command) is disconnected. With certfile (and keyfile, when the "
           "key is in a file of its own) every connection is TLS; with cafile too, every client "
           "must show a certificate that CA issued. A client whose handshake fails is turned "
           "away alone. Listening beyond the loopback without TLS logs a warning. OSError when "
           "the address cannot be bound; ValueError when a TLS file cannot be used.",
           start)
      .method("close", {}, "Stops serving: refuses new clients, ends every connection once its "
                           "running command returns, and releases the port.",
              [](S s) { s.close(); })
      .method("__enter__", {}, "Returns the server.", [](S, pyx::Self self) { return self; })
      .method("__exit__", {pyx::req("kind"), pyx::req("error"), pyx::req("trace")},
              "Closes the server.", [](S s, py::handle, py::handle, py::handle) { s.close(); })
      .getter("name", "The service name announced to clients.",
              [](S s) { return py::str(s.name); })
      .getter("host", "The address served.", [](S s) { return py::str(s.address.host); })
      .getter("port", "The port served (the one picked when 0 was asked for).",
              [](S s) { return py::int_(s.address.port); })
      .getter("connections", "The number of clients connected now.",
              [](S s) { return py::int_(s.listener ? s.listener->connections() : 0); });

  // Reads the thread-local set by ServingClient, so only code running inside a remote call on a
  // connection thread sees a client.
  pyx::def(m, "client", {},
           "The client of the remote call this thread is serving, as {'host': text, 'port': "
           "int}. LookupError outside a remote call.",
           [] {
             if (current_client == nullptr)
               pyx::raise(PyExc_LookupError, "no remote call is being served on this thread");
             py::dict out;
             out["host"] = current_client->host;
             out["port"] = current_client->port;
             return py::object(out);
           });

  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    // Iterates over a copy, because close() erases each server from the set.
    for (Server* s : std::set<Server*>(open_servers())) s->close();
    py::gil_scoped_release unlocked;
    // Joined with the GIL released, because each closer thread takes the GIL to free its Service.
    for (std::thread& t : closers()) t.join();
    closers().clear();
  }));
}

}  // namespace kybo
