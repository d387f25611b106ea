/*
 * Keeps the entries in a fixed array inside the shared header, in the order keys were added, and
 * the bytes of Text and Bytes values in the region's arena, found by offset. Every public method
 * holds a Held for the whole of its work, so each lookup, copy and change happens under the one
 * mutex. arena() builds a fresh SharedArena view over the region and the header's free list each
 * time it is called.
 */
#include "core/shared_table.h"


#include <cerrno>
#include <cstring>
#include <system_error>

namespace orvane::core {

namespace {

constexpr std::uint64_t kMagic = 0x6f7276616e655354ull;  // "orvaneST"

// The key is stored with a terminating NUL and its length; kMaxKey of 95 fits key_size. integer
// and real are copied whatever the tag says.
struct Entry {
  char key[SharedTable::kMaxKey + 1];
  std::uint8_t key_size;
  SharedTable::Tag tag;
  std::int64_t integer;
  double real;
  std::uint64_t offset;  // of the bytes in the arena (Text, Bytes)
  std::uint64_t size;
};

}  // namespace

struct SharedTable::Header {
  std::uint64_t magic;
  pthread_mutex_t mutex;
  std::uint64_t count;
  std::uint64_t free_list;  // the arena's
  Entry entries[kMaxEntries];
};

// Holds the table's mutex; a holder that died leaves it to the next one, which goes on with the
// table as it is (every change is made so that a half-done one loses at most its own value).
class SharedTable::Held {
 public:
  // When the last holder died, the mutex is marked consistent and the table is used as it stands,
  // with nothing mended.
  explicit Held(Header* h) : h_(h) {
    if (lock_robust(h_->mutex, "shared table lock")) pthread_mutex_consistent(&h_->mutex);
  }
  ~Held() { pthread_mutex_unlock(&h_->mutex); }

 private:
  Header* h_;
};

SharedTable::SharedTable(std::size_t capacity) : region_(sizeof(Header), capacity, "shared table memory") {
  Header* h = header();
  h->magic = kMagic;
  init_robust_mutex(h->mutex);
  h->count = 0;
  arena().format();
}

SharedTable::Header* SharedTable::header() const { return static_cast<Header*>(region_.header()); }

SharedArena SharedTable::arena() const {
  return SharedArena(region_.arena(), region_.arena_size(), &header()->free_list);
}

namespace {

// Linear scan over at most kMaxEntries entries, comparing exact bytes, so keys differing only in
// case are distinct.
Entry* find(Entry* entries, std::uint64_t count, std::string_view key) {
  for (std::uint64_t i = 0; i < count; ++i)
    if (std::string_view(entries[i].key, entries[i].key_size) == key) return &entries[i];
  return nullptr;
}

bool stored_apart(SharedTable::Tag tag) {
  return tag == SharedTable::Tag::Text || tag == SharedTable::Tag::Bytes;
}

}  // namespace

std::optional<SharedTable::Value> SharedTable::get(std::string_view key) const {
  Header* h = header();
  Held held(h);
  const Entry* e = find(h->entries, h->count, key);
  if (e == nullptr) return std::nullopt;
  Value v;
  v.tag = e->tag;
  v.integer = e->integer;
  v.real = e->real;
  if (stored_apart(e->tag)) v.bytes.assign(arena().at(e->offset), e->size);
  return v;
}

// New bytes are allocated and copied before the entry is touched, and the old bytes are released
// only afterwards. A full arena therefore throws with the old value intact. Replacing Text "ab"
// with Int 5 allocates nothing, releases the old block, and leaves offset 0.
void SharedTable::set(std::string_view key, const Value& value) {
  if (key.size() > kMaxKey)
    throw std::length_error("a shared state key has at most " + std::to_string(kMaxKey) + " bytes");
  Header* h = header();
  Held held(h);
  Entry* e = find(h->entries, h->count, key);
  if (e == nullptr && h->count == kMaxEntries)
    throw std::length_error("the shared state holds at most " + std::to_string(kMaxEntries) + " keys");
  std::uint64_t offset = 0;
  SharedArena values = arena();
  if (stored_apart(value.tag)) {
    const auto room = values.allocate(value.bytes.size());
    if (!room) throw std::length_error("the shared state is full");
    offset = *room;
    std::memcpy(values.at(offset), value.bytes.data(), value.bytes.size());
  }
  if (e == nullptr) {
    e = &h->entries[h->count];
    std::memcpy(e->key, key.data(), key.size());
    e->key[key.size()] = '\0';
    e->key_size = static_cast<std::uint8_t>(key.size());
    // A fresh entry starts as None, so the release below never frees an offset it never had.
    e->tag = Tag::None;
    ++h->count;
  }
  if (stored_apart(e->tag)) values.release(e->offset);
  e->tag = value.tag;
  e->integer = value.integer;
  e->real = value.real;
  e->offset = offset;
  e->size = value.bytes.size();
}

bool SharedTable::erase(std::string_view key) {
  Header* h = header();
  Held held(h);
  Entry* e = find(h->entries, h->count, key);
  if (e == nullptr) return false;
  if (stored_apart(e->tag)) arena().release(e->offset);
  Entry* end = h->entries + h->count;
  // Later entries shift down one place to keep insertion order. With count 3, erasing index 0
  // moves 2 entries; erasing the last one moves 0 bytes.
  std::memmove(e, e + 1, static_cast<std::size_t>(end - e - 1) * sizeof(Entry));
  --h->count;
  return true;
}

void SharedTable::clear() {
  Header* h = header();
  Held held(h);
  for (std::uint64_t i = 0; i < h->count; ++i)
    if (stored_apart(h->entries[i].tag)) arena().release(h->entries[i].offset);
  // Every arena block is released first; the entries left in the array are simply out of reach
  // once count is 0.
  h->count = 0;
}

std::vector<std::string> SharedTable::keys() const {
  Header* h = header();
  Held held(h);
  std::vector<std::string> out;
  out.reserve(h->count);
  for (std::uint64_t i = 0; i < h->count; ++i)
    out.emplace_back(h->entries[i].key, h->entries[i].key_size);
  return out;
}

std::size_t SharedTable::size() const {
  Header* h = header();
  Held held(h);
  return h->count;
}

}  // namespace orvane::core
