#include "core/shared_queue.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <system_error>

namespace orvane::core {

namespace {

constexpr std::uint64_t kMagic = 0x6f7276616e655351ull;  // "orvaneSQ"
constexpr std::uint64_t kNone = ~0ull;

static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                  sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
              "futex words must be plain 32-bit words");

// A message in the arena: the offset of the next one (kNone for the newest), its size, its bytes.
struct Message {
  std::uint64_t next;
  std::uint64_t size;
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

}  // namespace

struct SharedQueue::Header {
  std::uint64_t magic;
  pthread_mutex_t mutex;
  // Futex words: `items` changes with every message put, `room` with every message taken.
  std::atomic<std::uint32_t> items;
  std::atomic<std::uint32_t> room;
  // How many wait on each; a waiter killed meanwhile leaves its count, which costs a wake-up call.
  std::atomic<std::uint32_t> waiting_items;
  std::atomic<std::uint32_t> waiting_room;
  std::uint64_t count;
  std::uint64_t first;  // offsets of the oldest and the newest message, kNone when empty
  std::uint64_t last;
  std::uint64_t free_list;  // the arena's
  std::uint32_t changing;   // set while the holder of the mutex changes the queue
};

// Holds the queue's mutex. A holder that died leaves it to the next one, which empties the queue
// when the dead one was in the middle of a change.
class SharedQueue::Held {
 public:
  explicit Held(const SharedQueue& q) : h_(q.header()) {
    if (lock_robust(h_->mutex, "shared queue lock")) {
      if (h_->changing != 0) q.recover();
      pthread_mutex_consistent(&h_->mutex);
    }
  }
  ~Held() { pthread_mutex_unlock(&h_->mutex); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  Header* h_;
};

SharedQueue::SharedQueue(std::size_t maxsize, std::size_t capacity)
    : region_(sizeof(Header), capacity, "shared queue memory"), maxsize_(maxsize) {
  Header* h = new (region_.header()) Header{};
  h->magic = kMagic;
  init_robust_mutex(h->mutex);
  h->count = 0;
  h->first = h->last = kNone;
  arena().format();
}

SharedQueue::Header* SharedQueue::header() const { return static_cast<Header*>(region_.header()); }

SharedArena SharedQueue::arena() const {
  return SharedArena(region_.arena(), region_.arena_size(), &header()->free_list);
}

std::size_t SharedQueue::largest() const { return arena().largest() - sizeof(Message); }

void SharedQueue::recover() const {
  Header* h = header();
  arena().format();
  h->count = 0;
  h->first = h->last = kNone;
  h->changing = 0;
  h->items.fetch_add(1);
  h->room.fetch_add(1);
  wake(h->items);
  wake(h->room);
}

void SharedQueue::wait_change(std::atomic<std::uint32_t>& word, std::uint32_t seen,
                              Deadline deadline) {
  timespec until{};
  if (deadline) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    if (ns <= 0) return;
    until.tv_sec = static_cast<time_t>(ns / 1000000000);
    until.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  // An absolute time on CLOCK_MONOTONIC, the steady clock's.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET, seen,
          deadline ? &until : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void SharedQueue::wake(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// A futex word and the count of those waiting on it.
struct SharedQueue::Signal {
  std::atomic<std::uint32_t> Header::*word;
  std::atomic<std::uint32_t> Header::*waiting;
};

const SharedQueue::Signal SharedQueue::kItems{&Header::items, &Header::waiting_items};
const SharedQueue::Signal SharedQueue::kRoom{&Header::room, &Header::waiting_room};

template <typename Try>
bool SharedQueue::repeat(Try attempt, Signal wait_on, const Signal* announce, Deadline deadline) {
  Header* h = header();
  for (;;) {
    bool done = false, wake_them = false;
    std::uint32_t seen = 0;
    {
      Held held(*this);
      if (attempt(h)) {
        done = true;
        if (announce != nullptr) {
          (h->*announce->word).fetch_add(1);
          wake_them = (h->*announce->waiting).load() != 0;
        }
      } else {
        if (deadline && Clock::now() >= *deadline) return false;
        seen = (h->*wait_on.word).load();
        (h->*wait_on.waiting).fetch_add(1);
      }
    }
    // Waiting and waking happen with the mutex released.
    if (done) {
      if (wake_them) wake(h->*announce->word);
      return true;
    }
    wait_change(h->*wait_on.word, seen, deadline);
    (h->*wait_on.waiting).fetch_sub(1);
  }
}

bool SharedQueue::put(std::string_view message, Deadline deadline) {
  if (message.size() > largest())
    throw std::length_error("a message of " + std::to_string(message.size()) +
                            " bytes exceeds the queue's room of " + std::to_string(largest()));
  const auto append = [&](Header* h) {
    if (maxsize_ != 0 && h->count >= maxsize_) return false;
    SharedArena messages = arena();
    h->changing = 1;
    const auto at = messages.allocate(sizeof(Message) + message.size());
    if (at) {
      auto* m = reinterpret_cast<Message*>(messages.at(*at));
      m->next = kNone;
      m->size = message.size();
      std::memcpy(m->bytes(), message.data(), message.size());
      if (h->last == kNone)
        h->first = *at;
      else
        reinterpret_cast<Message*>(messages.at(h->last))->next = *at;
      h->last = *at;
      ++h->count;
    }
    h->changing = 0;
    return at.has_value();  // no room for the bytes: wait as when full of messages
  };
  return repeat(append, kRoom, &kItems, deadline);
}

bool SharedQueue::get(std::string& message, Deadline deadline) {
  const auto take = [&](Header* h) {
    if (h->count == 0) return false;
    SharedArena messages = arena();
    const std::uint64_t at = h->first;
    auto* m = reinterpret_cast<Message*>(messages.at(at));
    message.assign(m->bytes(), m->size);
    h->changing = 1;
    h->first = m->next;
    if (h->first == kNone) h->last = kNone;
    --h->count;
    messages.release(at);
    h->changing = 0;
    return true;
  };
  return repeat(take, kItems, &kRoom, deadline);
}

bool SharedQueue::wait_ready(Deadline deadline) {
  return repeat([](Header* h) { return h->count != 0; }, kItems, nullptr, deadline);
}

std::size_t SharedQueue::size() const {
  Held held(*this);
  return header()->count;
}

}  // namespace orvane::core
