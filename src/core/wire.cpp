/*
 * Builds and reads the frames of the remote-call protocol: each is a 4-byte big-endian length,
 * then one msgpack value. FrameBuffer reserves room for the length; begin_request, begin_result,
 * pack_error and pack_announce start the array of a frame; finish writes the length in. Frames are
 * arrays tagged by their type: a request [type, msgid, method, args, kwargs], a reply [type,
 * msgid, error, result], an announcement [type, service, version]. A tuple is an array led by an
 * extension marker, and a numeric array travels in an extension holding its dtype, its shape as
 * little-endian 64-bit extents and its raw bytes. unpack bounds every count by the body's length,
 * and the parse functions check each item's type, throwing WireError.
 */
#include "core/wire.h"

#include <algorithm>

namespace orvane::core::wire {

namespace {

using msgpack::type::object_type;

// Strings, binaries and extensions are read in place rather than copied.
bool by_reference(object_type, std::size_t, void*) { return true; }

// Only msgpack's positive integers pass; a negative one fails even where its value would fit.
std::uint64_t unsigned_of(const msgpack::object& o, const char* what) {
  if (o.type != object_type::POSITIVE_INTEGER)
    throw WireError(std::string(what) + " must be a non-negative integer");
  return o.via.u64;
}

std::string_view text_of(const msgpack::object& o, const char* what) {
  if (o.type != object_type::STR) throw WireError(std::string(what) + " must be a text");
  // The view points into the frame's own bytes, since unpack reads strings by reference, so it is
  // good only while those bytes live.
  return {o.via.str.ptr, o.via.str.size};
}

const msgpack::object_array& array_of(const msgpack::object& o, std::uint32_t size,
                                      const char* what) {
  if (o.type != object_type::ARRAY || o.via.array.size != size)
    throw WireError(std::string(what) + " must be an array of " + std::to_string(size) + " items");
  return o.via.array;
}

void put_u64(msgpack::sbuffer& out, std::uint64_t v) {
  char bytes[8];
  // Little-endian: 0x0102 gives the bytes 02 01 followed by six zeros.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  out.write(bytes, 8);
}

std::uint64_t get_u64(const char* p) {
  std::uint64_t v = 0;
  // The inverse of put_u64, gathered from the last byte down to the first.
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// One byte for the dtype's length, one for the count of dimensions and 8 per extent: "<f8" with
// shape {2, 3} takes 2 + 3 + 16 = 21 bytes.
std::size_t head_size(const ArrayHead& head) { return 2 + head.dtype.size() + 8 * head.shape.size(); }

}  // namespace

FrameTooLarge::FrameTooLarge(std::size_t length, std::size_t limit)
    : WireError("frame of " + std::to_string(length) + " bytes exceeds the limit of " +
                std::to_string(limit) + " bytes"),
      length(length) {}

void put_length(char* out, std::uint32_t length) {
  // Big-endian: 258 becomes 00 00 01 02.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((length >> (8 * (3 - i))) & 0xFF);
}

std::uint32_t get_length(const char* in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

FrameBuffer::FrameBuffer() : packer_(buffer_) { clear(); }

void FrameBuffer::clear() {
  buffer_.clear();
  // Zero bytes hold the place of the length that finish writes later.
  const char room[kHeaderSize] = {};
  buffer_.write(room, kHeaderSize);
}

void FrameBuffer::finish(std::size_t max_frame) {
  const std::size_t body = body_size();
  // Both limits apply, and the message names the smaller of the two.
  if (body > max_frame || body > kLargestFrame)
    throw WireError("frame of " + std::to_string(body) + " bytes exceeds the limit of " +
                    std::to_string(std::min(max_frame, kLargestFrame)) + " bytes");
  // Overwrites the room reserved at the front of the buffer.
  put_length(buffer_.data(), static_cast<std::uint32_t>(body));
}

void begin_request(FrameBuffer& frame, std::uint64_t msgid, std::string_view method) {
  auto& p = frame.packer();
  // Five items, of which three are packed here: the caller must pack the arguments array and then
  // the keyword map.
  p.pack_array(5);
  p.pack(kRequest);
  p.pack(msgid);
  p.pack(method);
}

void begin_result(FrameBuffer& frame, std::uint64_t msgid) {
  auto& p = frame.packer();
  p.pack_array(4);
  p.pack(kReply);
  p.pack(msgid);
  // A nil error; the caller packs the result as the fourth item.
  p.pack_nil();
}

void pack_error(FrameBuffer& frame, std::optional<std::uint64_t> msgid, std::string_view kind,
                std::string_view text) {
  auto& p = frame.packer();
  p.pack_array(4);
  p.pack(kReply);
  // A nil msgid marks an error answering no request, such as a refusal.
  if (msgid) p.pack(*msgid);
  else p.pack_nil();
  p.pack_array(2);
  p.pack(kind);
  p.pack(text);
  // A nil result completes the four items a reply needs.
  p.pack_nil();
}

void pack_announce(FrameBuffer& frame, std::string_view service) {
  auto& p = frame.packer();
  p.pack_array(3);
  p.pack(kAnnounce);
  p.pack(service);
  // parse_announce rejects any version other than kVersion.
  p.pack(kVersion);
}

void pack_refusal(FrameBuffer& frame, std::string_view why) {
  pack_error(frame, std::nullopt, "ConnectionRefusedError", why);
}

void begin_tuple(msgpack::packer<msgpack::sbuffer>& packer, std::uint32_t size) {
  // One more item than asked for, since the extension marker takes the first place: a tuple (1, 2)
  // is an array of 3.
  packer.pack_array(size + 1);
  packer.pack_ext(0, kTupleExt);
}

msgpack::object_handle unpack(std::string_view body) {
  // Every item takes at least one byte, so no count may exceed the body's length: this keeps a
  // hostile count from reserving memory the frame cannot fill.
  const std::size_t n = body.size();
  // The counts bound arrays, map pairs (each at least two bytes, hence n / 2), strings, binaries
  // and extensions, and nesting is bounded by kMaxDepth.
  const msgpack::unpack_limit limit(n, n / 2, n, n, n, kMaxDepth);
  std::size_t offset = 0;
  msgpack::object_handle handle;
  try {
    // With by_reference, strings in the result point into `body`, so those bytes must outlive the
    // handle and every object taken from it.
    handle = msgpack::unpack(body.data(), n, offset, by_reference, nullptr, limit);
  } catch (const std::exception& e) {
    throw WireError(std::string("malformed frame: ") + e.what());
  }
  // The body must hold exactly one value.
  if (offset != n) throw WireError("malformed frame: trailing bytes after the value");
  return handle;
}

std::optional<std::uint64_t> msgid_of(const msgpack::object& frame) {
  // Returns nothing rather than throwing, so a caller can still find the msgid of an otherwise bad
  // frame.
  if (frame.type != object_type::ARRAY || frame.via.array.size < 2) return std::nullopt;
  const msgpack::object& id = frame.via.array.ptr[1];
  if (id.type != object_type::POSITIVE_INTEGER) return std::nullopt;
  return id.via.u64;
}

Request parse_request(const msgpack::object& frame) {
  const auto& items = array_of(frame, 5, "a request");
  if (unsigned_of(items.ptr[0], "the frame type") != kRequest)
    throw WireError("expected a request frame");
  Request r;
  r.msgid = unsigned_of(items.ptr[1], "the msgid");
  r.method = text_of(items.ptr[2], "the method name");
  // These objects refer to the handle's memory, so the handle must outlive the Request.
  r.args = items.ptr[3];
  r.kwargs = items.ptr[4];
  if (r.args.type != object_type::ARRAY) throw WireError("the arguments must be an array");
  if (r.kwargs.type != object_type::MAP) throw WireError("the keyword arguments must be a map");
  return r;
}

Reply parse_reply(const msgpack::object& frame) {
  const auto& items = array_of(frame, 4, "a reply");
  if (unsigned_of(items.ptr[0], "the frame type") != kReply)
    throw WireError("expected a reply frame");
  Reply r;
  // A nil msgid, as in a refusal, leaves msgid and answered unset.
  if (items.ptr[1].type != object_type::NIL) {
    r.msgid = unsigned_of(items.ptr[1], "the msgid");
    r.answered = r.msgid;
  }
  const msgpack::object& error = items.ptr[2];
  if (error.type != object_type::NIL) {
    const auto& pair = array_of(error, 2, "an error");
    r.failed = true;
    r.kind = text_of(pair.ptr[0], "the error kind");
    r.text = text_of(pair.ptr[1], "the error text");
  }
  r.result = items.ptr[3];
  return r;
}

std::string parse_announce(const msgpack::object& frame) {
  // A server may send a 4-item error reply in place of its announcement; a 4-item reply that did
  // not fail goes on and fails the check for 3 items.
  if (frame.type == object_type::ARRAY && frame.via.array.size == 4) {
    const Reply refusal = parse_reply(frame);
    if (refusal.failed) throw Refused("the server refused the connection: " + refusal.text);
  }
  const auto& items = array_of(frame, 3, "an announcement");
  if (unsigned_of(items.ptr[0], "the frame type") != kAnnounce)
    throw WireError("expected an announcement");
  const std::uint64_t version = unsigned_of(items.ptr[2], "the version");
  if (version != kVersion)
    throw WireError("protocol version " + std::to_string(version) + " is not supported");
  return std::string(text_of(items.ptr[1], "the service name"));
}

bool is_tuple(const msgpack::object& o) {
  return o.type == object_type::ARRAY && o.via.array.size >= 1 &&
         o.via.array.ptr[0].type == object_type::EXT && o.via.array.ptr[0].via.ext.type() == kTupleExt;
}

std::size_t itemsize_of(std::string_view dtype) {
  auto bad = [&] { return WireError("unsupported dtype '" + std::string(dtype) + "'"); };
  // A dtype is a byte-order character, a kind, then digits: "<f8" is little-endian floats of 8
  // bytes.
  if (dtype.size() < 3 || std::string_view("<>|=").find(dtype[0]) == std::string_view::npos)
    throw bad();
  const char kind = dtype[1];
  if (std::string_view("biufcSUmM").find(kind) == std::string_view::npos) throw bad();
  std::size_t i = 2, size = 0;
  for (; i < dtype.size() && dtype[i] >= '0' && dtype[i] <= '9'; ++i) {
    // At most nine digits keep the size below 10^9, so it cannot overflow.
    if (i - 2 >= 9) throw bad();
    size = size * 10 + static_cast<std::size_t>(dtype[i] - '0');
  }
  // There must be at least one digit, and the size must not be zero.
  if (i == 2 || size == 0) throw bad();
  if (i < dtype.size()) {  // a time unit such as [ns] or [10s]
    // Only the two time kinds may carry a unit, in brackets that, with what they enclose, take 3
    // to 12 characters.
    if ((kind != 'm' && kind != 'M') || dtype[i] != '[' || dtype.back() != ']' ||
        dtype.size() - i < 3 || dtype.size() - i > 12)
      throw bad();
    for (std::size_t j = i + 1; j + 1 < dtype.size(); ++j) {
      const char c = dtype[j];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
        throw bad();
    }
  }
  // A 'U' size counts characters of 4 bytes each: "<U10" gives 40.
  return kind == 'U' ? 4 * size : size;
}

void begin_array(msgpack::packer<msgpack::sbuffer>& packer, msgpack::sbuffer& out,
                 const ArrayHead& head, std::size_t nbytes) {
  // The dtype's length and the count of dimensions are each written as one byte.
  if (head.dtype.size() > 255 || head.shape.size() > kMaxDims)
    throw WireError("array head too large");
  const std::size_t total = head_size(head) + nbytes;
  if (total > kLargestFrame) throw WireError("array of " + std::to_string(nbytes) + " bytes is too large");
  // The extension's length covers the head and the data, so the caller must write exactly `nbytes`
  // after this.
  packer.pack_ext(static_cast<std::uint32_t>(total), kArrayExt);
  const char dlen = static_cast<char>(head.dtype.size());
  out.write(&dlen, 1);
  out.write(head.dtype.data(), head.dtype.size());
  const char ndim = static_cast<char>(head.shape.size());
  out.write(&ndim, 1);
  for (std::uint64_t extent : head.shape) put_u64(out, extent);
}

ArrayView read_array(std::string_view payload) {
  auto need = [&](std::size_t at, std::size_t n) {
    if (payload.size() < at || payload.size() - at < n) throw WireError("truncated array");
  };
  ArrayView view;
  need(0, 1);
  const std::size_t dlen = static_cast<unsigned char>(payload[0]);
  // Covers the dtype and the byte after it that counts the dimensions.
  need(1, dlen + 1);
  view.head.dtype = std::string(payload.substr(1, dlen));
  view.head.itemsize = itemsize_of(view.head.dtype);
  const std::size_t ndim = static_cast<unsigned char>(payload[1 + dlen]);
  if (ndim > kMaxDims) throw WireError("array has too many dimensions");
  std::size_t at = 2 + dlen;
  need(at, 8 * ndim);
  for (std::size_t d = 0; d < ndim; ++d, at += 8) view.head.shape.push_back(get_u64(payload.data() + at));
  const auto& shape = view.head.shape;
  // Any zero extent makes the count 0 and skips the loop: shape {3, 0} holds no items.
  std::uint64_t count = std::find(shape.begin(), shape.end(), 0) == shape.end() ? 1 : 0;
  for (std::uint64_t extent : shape) {
    if (count == 0) break;
    // No real shape has more items than the payload has bytes, so this stops the product from
    // overflowing: {2^32, 2^32} fails at its second extent.
    if (count > payload.size() / extent) throw WireError("array shape does not fit its data");
    count *= extent;
  }
  view.data = payload.substr(at);
  // The division is checked first so the product cannot overflow; then the sizes must agree
  // exactly: "<f8" with shape {2, 3} needs 6 items of 8, 48 bytes.
  if (count > view.data.size() / view.head.itemsize || count * view.head.itemsize != view.data.size())
    throw WireError("array data holds " + std::to_string(view.data.size()) + " bytes, its shape needs " +
                    std::to_string(count) + " items of " + std::to_string(view.head.itemsize));
  return view;
}

}  // namespace orvane::core::wire
