/*
 * Checks label escaping, the mapping of status codes to labels and the request table, with no
 * server or router involved. The first two tests walk through tables of inputs and expected texts.
 * The last fills a RequestCounts and compares its whole output, which fixes the order of the lines
 * as well.
 */
#include "internal/kiosk/metrics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ruk::kiosk {
namespace {

TEST(Metrics, LabelValuesEscapeBackslashQuoteAndLineFeed) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"1.2.3", "1.2.3"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"\\n", "\\\\n"},  // a backslash before n stays a backslash
      {"tab\there\r", "tab\there\r"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeLabelValue(c.in), c.out) << c.in;
}

TEST(Metrics, StatusCodesStayABoundedSet) {
  const struct {
    int status;
    std::string label;
  } cases[] = {{200, "200"}, {206, "206"}, {304, "304"}, {404, "404"}, {421, "421"}, {503, "503"},
               {299, "2xx"}, {418, "4xx"}, {599, "5xx"}, {101, "1xx"}, {99, "other"}, {600, "other"},
               {-1, "other"}, {0, "other"}};
  for (const auto& c : cases) EXPECT_EQ(RequestCounts::codeLabel(c.status), c.label) << c.status;
}

TEST(Metrics, RequestsCountByRouteAndUntakenOnesUnderRoot) {
  RequestCounts counts;
  counts.setRoutes({"/health", "/", "/api/"});
  counts.count(0, 200);
  counts.count(0, 200);
  counts.count(2, 777);
  counts.count(-1, 301);  // no route took it
  counts.count(9, 404);   // an index from another router
  std::string out;
  counts.render(out, "m");
  // Lines follow the order given to setRoutes(), then slot order, not the order of counting.
  EXPECT_EQ(out,
            "m{route=\"/health\",code=\"200\"} 2\n"
            "m{route=\"/\",code=\"301\"} 1\n"
            "m{route=\"/\",code=\"404\"} 1\n"
            "m{route=\"/api/\",code=\"other\"} 1\n");
}

}  // namespace
}  // namespace ruk::kiosk
