#pragma once
// The event stream: the hub that fans events out to every open stream, and the route
// that opens one.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "internal/config/config.hpp"
#include "internal/http/exchange.hpp"
#include "internal/http/router.hpp"
#include "internal/kiosk/counter.hpp"

namespace ruk::kiosk {

namespace asio = boost::asio;

// One queued event: its name and its data as compact JSON text.
struct sseMessage {
  std::string event;
  std::string data;
};

// Compact JSON of a configuration, as events and replies carry it.
std::string mustJSON(const config::Config& cfg);

// The set of open streams. Publishing never waits: the payload, encoded once, goes
// straight to each stream's socket with a send that does not block, when nothing else
// is waiting for that stream and the socket takes it. A stream that could not take it
// has a slot for exactly one message, which its own coroutine writes out; a message for
// a stream whose slot is taken is dropped, so a slow page cannot hold up the others.
// From a few hundred streams on, a publish sends from two threads at once.
// One mutex guards the set and the slots and is never held over a wait.
class EventHub {
 public:
  struct Subscriber;

  void subscribe(Subscriber& s);
  void unsubscribe(Subscriber& s);
  void publishMessage(const sseMessage& msg);
  // The configuration as a "config" event.
  void publish(const config::Config& cfg);
  // The command {"type": type}.
  void publishCommand(std::string_view type);
  // A command object already encoded as compact JSON.
  void publishCommandJSON(std::string json);
  std::size_t subscriberCount() const;
  // Streams whose coroutine waits with nothing in front of it, so that a publish goes
  // straight to their sockets (tests wait for this before a burst).
  std::size_t idleSubscriberCount() const;

  // Publishes by event name (once each, however many streams), and messages that a
  // stream missed because its slot was full.
  struct Counts {
    Counter config, command, other;
    Counter dropped;
  };
  const Counts& counts() const { return counts_; }

 private:
  friend class EventStream;  // its coroutine takes the slot under mu_

  Counts counts_;
  mutable std::mutex mu_;
  std::unordered_set<Subscriber*> subscribers_;
};

// GET /api/events: the current configuration first, then every event published.
class EventStream {
 public:
  EventStream(const config::Store& store, EventHub& hub) : store_(store), hub_(hub) {}
  void registerRoutes(http::Router& router);
  // A command each new stream gets right after its configuration, as compact JSON;
  // empty: none.
  void SetStartCommand(std::function<std::string()> command) { startCommand_ = std::move(command); }

 private:
  asio::awaitable<void> handleEvents(http::Exchange& ex);

  const config::Store& store_;
  EventHub& hub_;
  std::function<std::string()> startCommand_;
};

}  // namespace ruk::kiosk
