#pragma once
// The update endpoint (POST /api/update): one update check while the caller waits.

#include <memory>

#include "internal/http/exchange.hpp"
#include "internal/http/router.hpp"
#include "internal/updater/updater.hpp"

namespace ruk::kiosk {

namespace asio = boost::asio;

class UpdateAPI {
 public:
  void SetUpdater(updater::Updater u) { updater_ = std::make_shared<const updater::Updater>(std::move(u)); }
  void registerRoutes(http::Router& router);

 private:
  asio::awaitable<void> handleUpdate(http::Exchange& ex);

  std::shared_ptr<const updater::Updater> updater_;
};

}  // namespace ruk::kiosk
