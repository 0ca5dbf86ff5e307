// The event stream: a registry of one-slot queues, and the stream handler that
// writes its queue to the network.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/http/reply.hpp"
#include "internal/kiosk/events.hpp"

namespace ruk::kiosk {

using Payload = std::shared_ptr<const std::string>;
using Channel = asio::experimental::channel<void(boost::system::error_code, Payload)>;

struct EventHub::Subscriber {
  explicit Subscriber(asio::any_io_executor ex) : queue(ex, 1) {}
  Channel queue;
  bool gone = false;  // the client has closed the connection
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
  s.queue.close();
}

std::size_t EventHub::subscriberCount() const {
  std::lock_guard lock(mu_);
  return subscribers_.size();
}

void EventHub::publishMessage(const sseMessage& msg) {
  // Encoded once; every queue gets a reference to the same bytes.
  auto payload = std::make_shared<const std::string>(event_text(msg.event, msg.data));
  (msg.event == "config" ? counts_.config : msg.event == "command" ? counts_.command : counts_.other).add();
  std::lock_guard lock(mu_);
  for (Subscriber* s : subscribers_) {
    if (!s->queue.try_send(boost::system::error_code{}, payload)) counts_.dropped.add();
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
  EventHub::Subscriber sub(co_await asio::this_coro::executor);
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
  // The queue exists before this copy is taken, so nothing published in between is lost.
  std::string first = event_text("config", mustJSON(store_.Get()));
  if (startCommand_) {
    if (std::string cmd = startCommand_(); !cmd.empty()) first.append(event_text("command", cmd));
  }
  if (!co_await ex.start_stream() || !co_await ex.write_part(first)) co_return;
  first = std::string();

  // A departed client wakes the loop through the queue; the wait for it costs no
  // coroutine of its own, which keeps an idle stream small.
  ex.watch_client_gone([&sub] {
    sub.gone = true;
    sub.queue.cancel();
  });
  while (!sub.gone) {
    auto [ec, payload] = co_await sub.queue.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !payload || sub.gone) co_return;
    if (!co_await ex.write_part(*payload)) co_return;
  }
}

}  // namespace ruk::kiosk
