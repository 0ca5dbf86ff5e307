/*
 * Checks the three pure functions behind the request guards with literal inputs; the wrapping
 * handler is not exercised here. The host and origin tests run through tables whose rows hold the
 * input and the expected answer, and print the input of a failing row.
 */
#include "internal/http/request_guards.hpp"

#include <gtest/gtest.h>

namespace ruk::http {
namespace {

TEST(RequestGuards, ParseAllowedHosts) {
  EXPECT_EQ(parseAllowedHosts(""), std::vector<std::string>{});
  // The blank middle entry is dropped, and the trailing comma leaves an empty rest that ends the
  // loop without adding a name.
  EXPECT_EQ(parseAllowedHosts(" Kiosk.Local. , ,shop-1,"), (std::vector<std::string>{"kiosk.local", "shop-1"}));
}

TEST(RequestGuards, HostAllowed) {
  const std::vector<std::string> allowed{"kiosk.local", "shop-1"};
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {
      {"kiosk.local", true},      {"KIOSK.local:8080", true}, {"kiosk.local.", true},  {"shop-1:80", true},
      {"localhost:80", true},     {"LocalHost", true},        {"192.168.1.20", true},  {"10.0.0.1:8080", true},
      {"[::1]:80", true},         {"[fe80::1]", true},        {"evil.example", false}, {"kiosk.local.evil", false},
      {"", false},                {"192.168.1.300", false},   {"shop-1.evil:80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hostAllowed(c.host, allowed), c.ok) << c.host;
  EXPECT_TRUE(hostAllowed("evil.example", {})) << "an empty list allows any host";
}

// The port counts unless it is 80, and a scheme other than http fails even when the names agree.
TEST(RequestGuards, SameOrigin) {
  struct Case {
    const char* origin;
    const char* host;
    bool same;
  } cases[] = {
      {"http://kiosk:8080", "kiosk:8080", true},
      {"http://kiosk", "kiosk:80", true},
      {"http://kiosk:80", "kiosk", true},
      {"HTTP://Kiosk", "kiosk", true},
      {"http://[::1]:8080", "[::1]:8080", true},
      {"http://kiosk:8081", "kiosk:8080", false},
      {"https://kiosk", "kiosk", false},
      {"http://evil.example", "kiosk", false},
      {"http://kiosk.evil", "kiosk", false},
      {"null", "kiosk", false},
      {"http://kiosk", "", false},
      {"", "kiosk", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sameOrigin(c.origin, c.host), c.same) << c.origin << " vs " << c.host;
}

}  // namespace
}  // namespace ruk::http
