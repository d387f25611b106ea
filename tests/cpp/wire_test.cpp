/*
 * Tests the framed msgpack wire format and the TCP Listener built on it. Each frame is a 4-byte
 * big-endian body length followed by a msgpack body. FrameBuffer packs a body and finish() writes
 * the header, refusing bodies over a limit. parse_request and parse_reply check the body's
 * structure, and read_array checks an array extension's head against its data. A Listener runs a
 * handler for each connection, and FrameSocket::next reads frames and skips oversized ones.
 */
#include "core/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/rpc_listener.h"

namespace wire = orvane::core::wire;
using orvane::core::FrameSocket;
using orvane::core::Listener;

namespace {

std::string body_of(wire::FrameBuffer& frame) {
  // finish() fills in the header, which must then hold exactly the body size.
  frame.finish(wire::kDefaultMaxFrame);
  EXPECT_EQ(wire::get_length(frame.data()), frame.body_size());
  return std::string(frame.data() + wire::kHeaderSize, frame.body_size());
}

// A msgpack text built from a value tree.
template <typename T>
std::string packed(const T& value) {
  msgpack::sbuffer out;
  msgpack::pack(out, value);
  return std::string(out.data(), out.size());
}

}  // namespace

TEST(Wire, LengthIsFourBytesBigEndian) {
  char header[4];
  // 0x01020304 must appear most significant byte first.
  wire::put_length(header, 0x01020304u);
  EXPECT_EQ(std::string(header, 4), std::string("\x01\x02\x03\x04", 4));
  wire::put_length(header, 0xFFFFFFFFu);
  EXPECT_EQ(wire::get_length(header), 0xFFFFFFFFu);
}

TEST(Wire, RequestAndReplyRoundTrip) {
  wire::FrameBuffer request;
  // A request is begun with msgid 42 and a method name. The caller then packs the argument array
  // and the keyword map.
  wire::begin_request(request, 42, "execute");
  request.packer().pack_array(1);
  request.packer().pack(std::string("SELECT 1"));
  request.packer().pack_map(0);
  const std::string body = body_of(request);
  auto handle = wire::unpack(body);
  const wire::Request r = wire::parse_request(handle.get());
  EXPECT_EQ(r.msgid, 42u);
  EXPECT_EQ(r.method, "execute");
  EXPECT_EQ(r.args.via.array.size, 1u);

  wire::FrameBuffer error;
  // An error with no msgid parses as failed and not answered.
  wire::pack_error(error, std::nullopt, "ValueError", "bad");
  const std::string reply_body = body_of(error);
  auto reply_handle = wire::unpack(reply_body);
  const wire::Reply reply = wire::parse_reply(reply_handle.get());
  EXPECT_FALSE(reply.answered);
  EXPECT_TRUE(reply.failed);
  EXPECT_EQ(reply.kind, "ValueError");
  EXPECT_EQ(reply.text, "bad");
}

TEST(Wire, FrameOverTheLimitIsRefused) {
  wire::FrameBuffer frame;
  frame.packer().pack(std::string(100, 'x'));
  // A 100-character string needs more than 50 bytes of body. After clear(), packing 1 takes a
  // single byte.
  EXPECT_THROW(frame.finish(50), wire::WireError);
  frame.clear();
  frame.packer().pack(1);
  EXPECT_NO_THROW(frame.finish(50));
  EXPECT_EQ(frame.body_size(), 1u);
}

TEST(Wire, MalformedRequestsAreNamed) {
  using T = std::tuple<int, int, std::string, std::vector<int>, std::map<std::string, int>>;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {packed(std::vector<int>{0, 1, 2}), "array of 5"},
      {packed(T{1, 1, "m", {}, {}}), "expected a request"},
      {packed(T{0, -1, "m", {}, {}}), "msgid"},
      {packed(std::make_tuple(0, 1, 7, std::vector<int>{}, std::map<int, int>{})), "method name"},
      {packed(std::make_tuple(0, 1, "m", 3, std::map<int, int>{})), "arguments must be an array"},
      {packed(std::make_tuple(0, 1, "m", std::vector<int>{}, 3)), "keyword arguments"},
  };
  // Each malformed body must raise a WireError whose text names what was wrong.
  for (const auto& [body, expected] : cases) {
    auto handle = wire::unpack(body);
    try {
      wire::parse_request(handle.get());
      ADD_FAILURE() << "accepted a frame lacking " << expected;
    } catch (const wire::WireError& e) {
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
  }
  // The msgid is still found for the error reply where the frame has one.
  const std::string unknown_kind = packed(T{5, 9, "m", {}, {}});
  auto handle = wire::unpack(unknown_kind);
  // msgid_of still reads 9, although kind 5 makes it no valid request.
  EXPECT_EQ(wire::msgid_of(handle.get()), 9u);
}

TEST(Wire, UnpackRefusesBrokenAndHostileBodies) {
  const std::vector<std::string> bodies = {
      std::string("\x92\x01", 2),                    // array of 2 holding 1 item
      std::string("\x01\x02", 2),                    // trailing bytes
      std::string("\xdd\xff\xff\xff\xff\x00", 6),    // claims 4 G items
      std::string("\xdf\xff\xff\xff\xff", 5),        // claims 4 G pairs
      std::string("\xc1", 1),                        // never used byte
      std::string(600, '\x91') + "\x00",             // nested deeper than allowed
  };
  // Each body must be refused during unpacking, before any parsing starts.
  for (const std::string& body : bodies) EXPECT_THROW(wire::unpack(body), wire::WireError);
}

TEST(Wire, DtypeGrammar) {
  EXPECT_EQ(wire::itemsize_of("<f8"), 8u);
  EXPECT_EQ(wire::itemsize_of("|b1"), 1u);
  // "U" counts characters of 4 bytes each, so 5 of them take 20 bytes.
  EXPECT_EQ(wire::itemsize_of("<U5"), 20u);
  EXPECT_EQ(wire::itemsize_of("<M8[ns]"), 8u);
  EXPECT_EQ(wire::itemsize_of(">m8[10s]"), 8u);
  for (const char* bad : {"", "f8", "<O8", "|V16", "<f0", "<f", "<f8x", "<i8[ns]", "<M8[n s]",
                          "<U9999999999", "(f8)"})
    EXPECT_THROW(wire::itemsize_of(bad), wire::WireError) << bad;
}

namespace {

std::string array_payload(const wire::ArrayHead& head, const std::string& data) {
  msgpack::sbuffer out;
  msgpack::packer<msgpack::sbuffer> packer(out);
  // begin_array writes the extension header and the array head for a data size known in advance.
  // The raw data is then appended straight after it.
  wire::begin_array(packer, out, head, data.size());
  out.write(data.data(), data.size());
  // Skip the extension's own header to get at the payload.
  msgpack::object_handle h = msgpack::unpack(out.data(), out.size());
  return std::string(h.get().via.ext.data(), h.get().via.ext.size);
}

}  // namespace

TEST(Wire, ArrayHeadAndDataAgree) {
  // An int16 array of shape 2 by 3 holds 6 items of 2 bytes each, 12 bytes in all.
  const std::string payload = array_payload({"<i2", {2, 3}, 2}, std::string(12, '\x01'));
  const wire::ArrayView view = wire::read_array(payload);
  EXPECT_EQ(view.head.dtype, "<i2");
  EXPECT_EQ(view.head.shape, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(view.data.size(), 12u);
  // Empty arrays may have any other extent.
  EXPECT_EQ(wire::read_array(array_payload({"<f8", {1ull << 62, 0}, 8}, "")).data.size(), 0u);

  const std::vector<std::string> broken = {
      array_payload({"<i2", {2, 3}, 2}, std::string(11, '\x01')),       // data too short
      array_payload({"<i2", {1ull << 62, 1ull << 62}, 2}, "xx"),         // overflowing shape
      array_payload({"<O8", {1}, 8}, std::string(8, '\0')),              // object dtype
      payload.substr(0, 5),                                              // cut inside the head
  };
  for (const std::string& p : broken) EXPECT_THROW(wire::read_array(p), wire::WireError);
}

TEST(Listener, ServesFramesPerConnectionAndClosesCleanly) {
  // Echoes every frame back; a frame over 64 bytes is dropped unread and answered with "big".
  auto reply = [](FrameSocket& s, std::string_view body) {
    wire::FrameBuffer out;
    out.bytes().write(body.data(), body.size());
    out.finish(64);
    s.send(out.data(), out.size());
  };
  // Port 0 lets the system pick a free port, which address() reads back. The handler returns when
  // next() gives nothing, which means the peer closed.
  Listener listener("127.0.0.1", 0, [&](orvane::core::Connection& c) {
    FrameSocket& s = c.socket();
    for (;;) {
      try {
        auto body = s.next(64);
        if (!body) return;
        reply(s, *body);
      } catch (const wire::FrameTooLarge& e) {
        // Skipping exactly the announced length keeps the stream aligned on the next header.
        s.discard(e.length);
        reply(s, "big");
      }
    }
  });
  const auto port = listener.address().port;
  ASSERT_NE(port, 0);
  FrameSocket a(orvane::core::connect_to("127.0.0.1", port, std::chrono::seconds(2)));
  FrameSocket b(orvane::core::connect_to("127.0.0.1", port, std::chrono::seconds(2)));
  for (FrameSocket* s : {&a, &b}) {
    wire::FrameBuffer f;
    f.packer().pack(std::string("hello"));
    f.finish(64);
    s->send(f.data(), f.size());
    auto body = s->next(64);
    ASSERT_TRUE(body);
    // The echo must equal the body that follows the 4-byte header.
    EXPECT_EQ(std::string(*body), std::string(f.data() + 4, f.body_size()));
  }
  // The header reads 0x00010000, which is 65536, well over the 64-byte limit, and exactly that
  // many bytes follow.
  const std::string oversized = std::string("\x00\x01\x00\x00", 4) + std::string(65536, 'x');
  a.send(oversized.data(), oversized.size());
  EXPECT_EQ(a.next(64).value_or(""), "big");
  const char empty[4] = {};
  a.send(empty, 4);  // the stream is still in step: an empty frame echoes
  EXPECT_EQ(a.next(64).value_or("?"), "");
  // Nothing arrives on b: waiting with a deadline times out instead of blocking.
  EXPECT_THROW(b.next(64, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
               wire::WireError);
  listener.close();           // b is idle in the server's read: close must still return
  // After close, b sees its connection end, and next() gives nothing.
  EXPECT_FALSE(b.next(64));
  // Nothing listens on the port any more, so connecting fails.
  EXPECT_THROW(orvane::core::connect_to("127.0.0.1", port, std::chrono::seconds(1)),
               std::system_error);
}
