#include <cstdio>
#include <string>
#include <string_view>

#include "internal/common/json_writer.hpp"

namespace {

constexpr std::string_view version = RUK_VERSION;

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string_view(argv[1]) == "-v" || std::string_view(argv[1]) == "version")) {
    std::string out;
    ruk::JsonWriter(out).begin_object().member("version", version).end_object();
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  return 0;
}
