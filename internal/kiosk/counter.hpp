#pragma once
// A monotonic counter for the metrics page: one relaxed atomic add per count, so the
// request path pays no lock and no ordering; a scrape reads whatever each count has
// reached.

#include <atomic>
#include <cstdint>

namespace ruk::kiosk {

class Counter {
 public:
  void add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

}  // namespace ruk::kiosk
