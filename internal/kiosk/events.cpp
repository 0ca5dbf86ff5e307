// The event stream: a registry of streams, each written straight from the publisher
// when its socket can take an event, else through a one-message slot its own
// coroutine writes out.

#include <algorithm>
#include <list>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "internal/http/reply.hpp"
#include "internal/kiosk/events.hpp"

namespace ruk::kiosk {

using Payload = std::shared_ptr<const std::string>;

// The channel's queue past its first slot is never used here (capacity one), and the
// default queue, a deque, allocates about 600 bytes per stream up front; a list
// allocates only when used.
template <typename... Signatures>
struct WakeTraits : asio::experimental::channel_traits<Signatures...> {
  template <typename... NewSignatures>
  struct rebind {
    using other = WakeTraits<NewSignatures...>;
  };
  template <typename Element>
  struct container {
    using type = std::list<Element>;
  };
};
using Wake = asio::experimental::basic_channel<asio::any_io_executor, WakeTraits<>, void(boost::system::error_code)>;

// A stream as the hub sees it. While its own coroutine is not writing and nothing waits
// for it, a publish writes straight to its socket; otherwise the message takes the one
// slot, or is dropped when the slot is taken.
struct EventHub::Subscriber {
  Subscriber(asio::any_io_executor ex, http::Exchange& exchange) : wake(ex, 1), exchange(exchange) {}
  Wake wake;  // tells the coroutine there is something to write
  http::Exchange& exchange;
  // Guarded by the hub's mutex.
  Payload slot;         // the one message waiting for the coroutine
  bool writing = true;  // the coroutine is writing (or has a rest of a part to send)
  bool gone = false;    // the client has closed the connection (event loop only)
};

namespace {

std::string event_text(std::string_view event, std::string_view data) {
  std::string out;
  out.reserve(event.size() + data.size() + 16);
  out.append("event: ").append(event).append("\ndata: ").append(data).append("\n\n");
  return out;
}

}  // namespace

std::string mustJSON(const config::Config& cfg) { return config::to_json(cfg); }

void EventHub::subscribe(Subscriber& s) {
  std::lock_guard lock(mu_);
  subscribers_.insert(&s);
}

void EventHub::unsubscribe(Subscriber& s) {
  std::lock_guard lock(mu_);
  subscribers_.erase(&s);
  s.wake.close();
}

std::size_t EventHub::subscriberCount() const {
  std::lock_guard lock(mu_);
  return subscribers_.size();
}

std::size_t EventHub::idleSubscriberCount() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(subscribers_.begin(), subscribers_.end(), [](const Subscriber* s) { return !s->writing && !s->slot; }));
}

namespace {

// Delivers one message to one stream (the hub's mutex held): straight to its socket when
// nothing is in front of it and the socket takes it, else into its slot, or dropped
// when the slot is taken. Returns whether its coroutine must be woken.
bool deliver(EventHub::Subscriber& s, const Payload& payload, Counter& dropped) {
  if (!s.writing && !s.slot) {
    auto now = s.exchange.try_write_part(*payload);
    if (now == http::Exchange::WriteNow::sent) return false;
    if (now == http::Exchange::WriteNow::partial) {
      // The coroutine sends the rest; the slot stays free for the next message.
      s.writing = true;
      return true;
    }
  }
  if (s.slot) {
    dropped.add();
    return false;
  }
  s.slot = payload;
  return true;
}

// From this many streams on, a publish sends from two threads: the sends themselves (the
// kernel's network path) are then the cost, and the board has more than one core.
constexpr std::size_t splitAt = 256;

}  // namespace

void EventHub::publishMessage(const sseMessage& msg) {
  // Encoded once; every queue gets a reference to the same bytes.
  auto payload = std::make_shared<const std::string>(event_text(msg.event, msg.data));
  (msg.event == "config" ? counts_.config : msg.event == "command" ? counts_.command : counts_.other).add();
  std::lock_guard lock(mu_);
  if (subscribers_.size() >= splitAt) {
    // Each stream is touched by one of the two threads only, both under this lock; the
    // wake-ups, which belong to the event loop's side, are all sent from here.
    std::vector<Subscriber*> all(subscribers_.begin(), subscribers_.end());
    const std::size_t half = all.size() / 2;
    std::vector<char> wake(all.size(), 0);
    auto run = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) wake[i] = deliver(*all[i], payload, counts_.dropped);
    };
    std::optional<std::thread> helper;
    try {
      helper.emplace(run, half, all.size());
    } catch (const std::system_error&) {
      run(half, all.size());  // no thread to be had: the same work, in turn
    }
    run(0, half);
    if (helper) helper->join();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (wake[i]) all[i]->wake.try_send(boost::system::error_code{});
    }
    return;
  }
  for (Subscriber* s : subscribers_) {
    if (deliver(*s, payload, counts_.dropped)) s->wake.try_send(boost::system::error_code{});
  }
}

void EventHub::publish(const config::Config& cfg) { publishMessage({"config", mustJSON(cfg)}); }

void EventHub::publishCommand(std::string_view type) { publishCommandJSON(http::json_object1("type", type)); }

void EventHub::publishCommandJSON(std::string json) { publishMessage({"command", std::move(json)}); }

void EventStream::registerRoutes(http::Router& router) {
  router.handle("/api/events", [this](http::Exchange& ex) { return handleEvents(ex); });
}

asio::awaitable<void> EventStream::handleEvents(http::Exchange& ex) {
  if (!http::requireMethod(ex, "GET")) co_return;
  if (!ex.can_stream()) {
    http::writeError(ex.reply, 500, "streaming unsupported");
    co_return;
  }
  EventHub::Subscriber sub(co_await asio::this_coro::executor, ex);
  hub_.subscribe(sub);
  struct Leave {
    EventHub& hub;
    EventHub::Subscriber& sub;
    ~Leave() { hub.unsubscribe(sub); }
  } leave{hub_, sub};

  http::Headers& h = ex.reply.headers;
  h.set("Content-Type", "text/event-stream");
  h.set("Cache-Control", "no-cache");
  h.set("Connection", "keep-alive");
  ex.reply.status = 200;
  // Subscribed before this copy is taken, so nothing published in between is lost.
  std::string first = event_text("config", mustJSON(store_.Get()));
  if (startCommand_) {
    if (std::string cmd = startCommand_(); !cmd.empty()) first.append(event_text("command", cmd));
  }
  if (!co_await ex.start_stream() || !co_await ex.write_part(first)) co_return;
  first = std::string();

  // A departed client wakes the loop through its wake-up channel; the wait for it costs
  // no coroutine of its own, which keeps an idle stream small.
  ex.watch_client_gone([&sub] {
    sub.gone = true;
    sub.wake.cancel();
  });
  while (!sub.gone) {
    // The rest of a part the socket took only in part, then the waiting message.
    if (!co_await ex.flush()) co_return;
    Payload next;
    {
      std::lock_guard lock(hub_.mu_);
      next = std::exchange(sub.slot, nullptr);
      if (!next) sub.writing = false;
    }
    if (next) {
      if (!co_await ex.write_part(*next)) co_return;
      continue;
    }
    auto [ec] = co_await sub.wake.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || sub.gone) co_return;
    {
      std::lock_guard lock(hub_.mu_);
      sub.writing = true;
    }
  }
}

}  // namespace ruk::kiosk
