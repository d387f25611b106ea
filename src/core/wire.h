#pragma once
// The remote-call wire format. A frame is a 4-byte big-endian length and that many bytes of one
// msgpack value:
//   announcement  [2, service name, version]            sent by the server when a client connects
//   request       [0, msgid, method, [args...], {kwargs}]
//   reply         [1, msgid, nil | [kind, text], result]
// Two extensions carry what msgpack lacks: a numpy array is the extension kArrayExt holding
// u8 dtype length, dtype text (numpy's dtype.str), u8 ndim, ndim little-endian u64 extents, then
// the C-order bytes; a tuple is an array whose first item is the empty extension kTupleExt.
#include <msgpack.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::core::wire {

inline constexpr std::uint8_t kRequest = 0;
inline constexpr std::uint8_t kReply = 1;
inline constexpr std::uint8_t kAnnounce = 2;
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::int8_t kArrayExt = 1;
inline constexpr std::int8_t kTupleExt = 2;
inline constexpr std::size_t kHeaderSize = 4;
inline constexpr std::size_t kDefaultMaxFrame = std::size_t{64} << 20;
inline constexpr std::size_t kLargestFrame = 0xFFFFFFFFu;
// Values nested deeper than this are refused both ways.
inline constexpr std::size_t kMaxDepth = 512;
inline constexpr std::size_t kMaxDims = 64;

// Why a TLS server turns away a client that spoke plain bytes to it.
inline constexpr std::string_view kTlsExpected = "the server expects TLS";

// A frame that breaks the format; the text says what was wrong.
struct WireError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The server turned the client away; the text says why.
struct Refused : WireError {
  using WireError::WireError;
};
// A frame announced longer than the reader accepts; its body is still to come.
struct FrameTooLarge : WireError {
  FrameTooLarge(std::size_t length, std::size_t limit);
  std::size_t length;
};

void put_length(char* out, std::uint32_t length);
std::uint32_t get_length(const char* in);

// A frame being written: room for the length first, then the packed value.
class FrameBuffer {
 public:
  FrameBuffer();
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;
  // Drops what was packed, e.g. a reply abandoned half-way.
  void clear();
  msgpack::packer<msgpack::sbuffer>& packer() { return packer_; }
  msgpack::sbuffer& bytes() { return buffer_; }
  // Writes the length; the frame is then data()/size(). WireError when over `max_frame`.
  void finish(std::size_t max_frame);
  const char* data() const { return buffer_.data(); }
  std::size_t size() const { return buffer_.size(); }
  std::size_t body_size() const { return buffer_.size() - kHeaderSize; }

 private:
  msgpack::sbuffer buffer_;
  msgpack::packer<msgpack::sbuffer> packer_;
};

// Packs the head of a request; the caller packs the argument array and the keyword map next.
void begin_request(FrameBuffer& frame, std::uint64_t msgid, std::string_view method);
// Packs the head of a successful reply; the caller packs the result next.
void begin_result(FrameBuffer& frame, std::uint64_t msgid);
// A whole error reply. A missing msgid (the request could not be read) is sent as nil.
void pack_error(FrameBuffer& frame, std::optional<std::uint64_t> msgid, std::string_view kind,
                std::string_view text);
void pack_announce(FrameBuffer& frame, std::string_view service);
// Sent instead of the announcement to a client turned away: an error reply without msgid.
void pack_refusal(FrameBuffer& frame, std::string_view why);
// Packs the tuple marker and sizes the array that holds it and the `size` items.
void begin_tuple(msgpack::packer<msgpack::sbuffer>& packer, std::uint32_t size);

// One msgpack value spanning the whole body; strings, binaries and extensions point into `body`,
// which must outlive the handle.
msgpack::object_handle unpack(std::string_view body);

struct Request {
  std::uint64_t msgid = 0;
  std::string_view method;
  msgpack::object args;    // an array
  msgpack::object kwargs;  // a map
};
struct Reply {
  std::uint64_t msgid = 0;
  std::optional<std::uint64_t> answered;  // the msgid the reply carries (nil when unknown)
  bool failed = false;
  std::string kind, text;  // set when failed
  msgpack::object result;
};
// The msgid of a request, where the frame gets that far; for replying to a bad request.
std::optional<std::uint64_t> msgid_of(const msgpack::object& frame);
Request parse_request(const msgpack::object& frame);
Reply parse_reply(const msgpack::object& frame);
// The service name an announcement carries; Refused naming the reason for a refusal.
std::string parse_announce(const msgpack::object& frame);
// True when `o` is an array holding the tuple marker first.
bool is_tuple(const msgpack::object& o);

// The head of an array extension.
struct ArrayHead {
  std::string dtype;                 // numpy's dtype.str, e.g. "<f8"
  std::vector<std::uint64_t> shape;
  std::size_t itemsize = 0;
};
// The element size a dtype text stands for; WireError for texts outside the accepted grammar
// (byte order, one of the kinds b i u f c S U m M, a size, a time unit in brackets for m/M).
std::size_t itemsize_of(std::string_view dtype);
// Writes the extension header and head; the caller appends `nbytes` of data.
void begin_array(msgpack::packer<msgpack::sbuffer>& packer, msgpack::sbuffer& out,
                 const ArrayHead& head, std::size_t nbytes);
// The head and data of an array extension payload, checked against each other.
struct ArrayView {
  ArrayHead head;
  std::string_view data;
};
ArrayView read_array(std::string_view payload);

}  // namespace orvane::core::wire
