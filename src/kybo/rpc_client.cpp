// kybo.connect: a proxy whose attribute calls are remote calls. One connection per proxy, one
// call at a time on it (threads sharing a proxy take turns); a lost connection is opened anew
// by the next call.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "core/fork_guard.h"
#include "core/frame_socket.h"
#include "core/service_port.h"
#include "kybo.h"
#include "pyx/errors.h"
#include "pyx/native.h"
#include "rpc_values.h"
#include "tls_options.h"

namespace kybo {

namespace py = pybind11;
namespace wire = orvane::core::wire;
using orvane::core::Deadline;
using orvane::core::FrameSocket;
using orvane::core::TlsError;
using TlsRole = orvane::core::TlsContext::Role;

namespace {

// Announcements are small; a server that sends more is not one of ours.
constexpr std::size_t kMaxAnnounce = 4096;
// Replies at least this long leave their memory to the next one.
constexpr std::size_t kReuseFrom = 1 << 20;

// The service name a plain announcement carries; wire::Refused when it is a refusal.
std::string read_announcement(FrameSocket& socket, Deadline deadline) {
  const auto body = socket.next(kMaxAnnounce, deadline);
  if (!body) throw wire::WireError("the server closed the connection");
  msgpack::object_handle frame = wire::unpack(*body);
  return wire::parse_announce(frame.get());
}

// A failed handshake, explained by what the server sent in plain text, if anything: a server
// at its cap of connections turns every client away in a plain frame, and one without TLS
// announces itself in one. Otherwise the handshake's own failure.
[[noreturn]] void explain(FrameSocket& socket, Deadline deadline, const TlsError& failed) {
  try {
    read_announcement(socket, deadline);
  } catch (const wire::Refused&) {
    throw;
  } catch (const std::exception&) {
    throw failed;
  }
  throw TlsError("the server answers without TLS");
}

// The connection of a proxy; plain C++, shared by the proxy and the methods it handed out.
// A child made by fork() does not use the parent's connection: its first call opens its own.
class Channel : public orvane::core::ForkGuarded {
 public:
  ~Channel() override { orvane::core::unguard_fork(this); }

  void after_fork_in_child() override {
    // Another thread of the parent may have held the lock, mid-call, when the fork came.
    new (&mutex) std::mutex;
    if (socket_) {
      orvane::core::let_go(socket_->descriptor());
      socket_.release();  // its memory may be in any state; left alone
    }
  }

  std::string service, host;
  std::uint16_t port = 0;
  std::chrono::milliseconds timeout{5000};
  std::size_t max_frame = wire::kDefaultMaxFrame;
  std::shared_ptr<const orvane::core::TlsContext> tls;  // none: plain TCP

  std::string where() const { return service + " at " + host + ":" + std::to_string(port); }

  // Connects, makes the connection TLS if asked to, and reads the announcement; mutex held,
  // GIL released. Throws std::system_error, wire::WireError or orvane::core::TlsError.
  void open() {
    auto socket = std::make_unique<FrameSocket>(orvane::core::connect_to(host, port, timeout));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (tls) {
      try {
        socket->secure(*tls, host, deadline);
      } catch (const TlsError& failed) {
        explain(*socket, deadline, failed);
      }
    }
    const std::string announced = read_announcement(*socket, deadline);
    if (announced != service)
      throw wire::WireError(host + ":" + std::to_string(port) + " serves '" + announced +
                            "', not '" + service + "'");
    socket_ = std::move(socket);
  }

  std::mutex mutex;
  std::unique_ptr<FrameSocket> socket_;
  bool closed = false;
  std::atomic<std::uint64_t> next_id{0};
};
using ChannelPtr = std::shared_ptr<Channel>;

// One remote call: packs under the GIL, talks without it (and with the channel held), and
// unpacks the reply under the GIL again once the channel is free for the next caller.
py::object remote_call(const ChannelPtr& channel, const std::string& method, py::handle args,
                       py::handle kwargs) {
  wire::FrameBuffer request;
  const std::uint64_t msgid = channel->next_id++;
  wire::begin_request(request, msgid, method);
  rpc::pack_items(request, args);
  rpc::pack(request, kwargs);
  try {
    request.finish(channel->max_frame);
  } catch (const wire::WireError& e) {
    pyx::raise(PyExc_ValueError, "request to " + channel->where() + " not sent: " + e.what());
  }
  std::vector<char> body;
  msgpack::object_handle frame;
  wire::Reply reply;
  std::string failure;
  {
    py::gil_scoped_release unlocked;
    try {
      {
        std::lock_guard<std::mutex> lock(channel->mutex);
        try {
          if (channel->closed) throw wire::WireError("the proxy is closed");
          if (channel->socket_ && channel->socket_->peer_closed()) channel->socket_.reset();
          if (!channel->socket_) channel->open();
          channel->socket_->send(request.data(), request.size());
          auto received = channel->socket_->next_owned(channel->max_frame);
          if (!received) throw wire::WireError("the server closed the connection");
          body = std::move(*received);
        } catch (const std::exception&) {
          // The stream cannot be trusted after any of these: the next call starts afresh.
          channel->socket_.reset();
          throw;
        }
      }
      frame = wire::unpack({body.data(), body.size()});
      reply = wire::parse_reply(frame.get());
      if (reply.answered && *reply.answered != msgid) throw wire::WireError("reply out of order");
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!failure.empty())
    pyx::raise(PyExc_ConnectionError,
               "remote call " + method + " to " + channel->where() + " failed: " + failure);
  if (reply.failed) rpc::raise_remote(reply.kind, reply.text);
  py::object result = rpc::unpack(reply.result);
  if (body.size() > kReuseFrom) {
    py::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> lock(channel->mutex);
    if (channel->socket_) channel->socket_->give_back(std::move(body));
  }
  return result;
}

struct Proxy {
  ChannelPtr channel;
};

void open_proxy(Proxy& proxy, std::string name, std::string host, long long port, double timeout,
                long long max_frame, py::handle certfile, py::handle keyfile, py::handle cafile) {
  auto channel = std::make_shared<Channel>();
  orvane::core::guard_fork(channel.get());
  channel->service = std::move(name);
  channel->host = std::move(host);
  if (port < 1 || port > 65535) pyx::raise(PyExc_ValueError, "port must lie between 1 and 65535");
  channel->port = static_cast<std::uint16_t>(port);
  if (!(timeout > 0)) pyx::raise(PyExc_ValueError, "timeout must be positive");
  channel->timeout = std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
  channel->max_frame = rpc::frame_limit(max_frame);
  channel->tls = rpc::tls_context(TlsRole::Client, certfile, keyfile, cafile);
  std::string failure;
  {
    py::gil_scoped_release unlocked;
    try {
      std::lock_guard<std::mutex> lock(channel->mutex);
      channel->open();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!failure.empty())
    pyx::raise(PyExc_ValueError, "cannot reach " + channel->where() + ": " + failure);
  proxy.channel = std::move(channel);
}

// The callable for one command, kept in the proxy's attributes after the first use.
py::object remote_method(const ChannelPtr& channel, const std::string& name) {
  return pyx::function(
      pyx::Signature{"Proxy." + name, {}, false, true, true},
      "Calls the remote command " + name + " of " + channel->where() + ".",
      [channel, name](pyx::Rest args, pyx::Extra kwargs) {
        return remote_call(channel, name, args, kwargs);
      },
      "kybo");
}

void close_proxy(Proxy& proxy) {
  if (!proxy.channel) return;
  py::gil_scoped_release unlocked;
  std::lock_guard<std::mutex> lock(proxy.channel->mutex);
  proxy.channel->closed = true;
  proxy.channel->socket_.reset();
}

}  // namespace

void register_rpc_client(py::module_& m) {
  using P = Proxy&;
  // Where the service is and how long to wait for it: the same for connect() and Proxy().
  std::vector<pyx::Param> service = {
      pyx::req("name"), pyx::opt("host", py::str("127.0.0.1")),
      pyx::opt("port", py::int_(orvane::core::kServicePort)), pyx::opt("timeout", py::float_(5.0)),
      pyx::opt("max_frame", py::int_(wire::kDefaultMaxFrame))};
  for (pyx::Param& p : rpc::tls_params()) service.push_back(std::move(p));
  pyx::NativeClass<Proxy> cls(m, "Proxy", "The client side of a remote service.");
  cls.init(service, "Connects to the service called name on host:port.", open_proxy)
      .method("__getattr__", {pyx::req("name")},
              "A callable that calls the remote command of that name.",
              [](P p, pyx::Self self, py::str attribute) {
                const std::string name = attribute;
                if (name.empty() || name[0] == '_' || !p.channel)
                  pyx::raise(PyExc_AttributeError, "'Proxy' object has no attribute '" + name + "'");
                py::object method = remote_method(p.channel, name);
                py::setattr(self, attribute, method);
                return method;
              })
      .method("close", {}, "Closes the connection; later calls fail.", close_proxy)
      .method("__enter__", {}, "Returns the proxy.", [](P, pyx::Self self) { return self; })
      .method("__exit__", {pyx::req("kind"), pyx::req("error"), pyx::req("trace")},
              "Closes the connection.",
              [](P p, py::handle, py::handle, py::handle) { close_proxy(p); })
      .method("__repr__", {}, "",
              [](P p) {
                return py::object(py::str("<kybo.Proxy " + (p.channel ? p.channel->where() : "") + ">"));
              });

  py::object proxy_class = cls.cls();
  pyx::def(m, "connect", service,
           "A proxy for the service called name on host:port: proxy.command(*args, **kwargs) "
           "calls that command remotely and returns its result; a failing command raises its "
           "error here (the builtin kind with its text, or kybo.RemoteError). With cafile the "
           "connection is TLS, and the server must show a certificate that CA issued for host; "
           "certfile (and keyfile) is the certificate shown to a server that asks for one. "
           "ValueError when no server answers within timeout seconds, it serves another name, "
           "or the TLS handshake fails; ConnectionError when a call loses the connection.",
           [proxy_class](py::str name, py::str host, py::int_ port, py::float_ timeout,
                         py::int_ max_frame, py::handle certfile, py::handle keyfile,
                         py::handle cafile) {
             return proxy_class(name, host, port, timeout, max_frame, certfile, keyfile, cafile);
           });
}

}  // namespace kybo
