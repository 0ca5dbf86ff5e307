#pragma once
// The update endpoint (POST /api/update): one update check while the caller waits.

#include <memory>

#include "internal/http/exchange.hpp"
#include "internal/http/router.hpp"
#include "internal/kiosk/counter.hpp"
#include "internal/updater/updater.hpp"

namespace ruk::kiosk {

namespace asio = boost::asio;

class UpdateAPI {
 public:
  void SetUpdater(updater::Updater u) { updater_ = std::make_shared<const updater::Updater>(std::move(u)); }
  void registerRoutes(http::Router& router);
  // {"state":"none"|"trial"|"confirmed"|"rolled-back","version":...,"previous":...,
  // "previousKept":...} with "reason" after a rollback; read from the update record.
  std::string stateJSON() const;
  // The record's state: "none", "trial", "confirmed" or "rolled-back".
  std::string stateName() const;

  // Finished update checks by result: this endpoint's and the one at start.
  struct Counts {
    Counter upToDate, installed, failed;
    void count(const Status& st, const updater::Result& r);
  };
  const Counts& counts() const { return *counts_; }
  // Shared, so a check that finishes on its own thread late in shutdown still has them.
  std::shared_ptr<Counts> sharedCounts() const { return counts_; }

 private:
  asio::awaitable<void> handleUpdate(http::Exchange& ex);
  asio::awaitable<void> handleRollback(http::Exchange& ex);

  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  std::shared_ptr<const updater::Updater> updater_;
};

}  // namespace ruk::kiosk
