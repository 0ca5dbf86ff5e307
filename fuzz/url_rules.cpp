// The address tests behind the configuration rules and the display commands.
//
// Properties (none of them may throw):
// - urlScheme is either empty or the text's own scheme (the part before the first ":")
//   in lower case, and isAbsoluteURL is exactly "urlScheme is not empty";
// - the letter case of the scheme changes nothing;
// - a text with a control character is never an absolute address;
// - isAllowedContentURL is "scheme is http or https"; isSoundURL and isAllowedSoundURL
//   agree, and accept exactly the allowed content addresses plus the /kiosk/assets/ paths;
// - the frame address rule of Validate is "about:blank or an absolute address".

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "internal/common/text.hpp"
#include "internal/config/body.hpp"
#include "internal/config/config.hpp"
#include "internal/http/codec.hpp"
#include "internal/kiosk/server.hpp"

namespace {

using namespace ruk;
using ruk::fuzz::require;
using ruk::fuzz::shown;

void check(std::string_view text) {
  const std::string s = shown(text);
  std::string scheme = config::urlScheme(text);
  bool absolute = config::isAbsoluteURL(text);
  require(absolute == !scheme.empty(), "isAbsoluteURL disagrees with urlScheme", s);
  if (!scheme.empty()) {
    std::size_t colon = text.find(':');
    require(colon != std::string_view::npos && ascii_lower(text.substr(0, colon)) == scheme,
            "urlScheme is not the text's own scheme", s + " gave " + shown(scheme));
    for (unsigned char c : text) require(c >= 0x20 && c != 0x7f, "an absolute address holds a control character", s);

    std::string upper(text);
    for (std::size_t i = 0; i < colon; ++i) {
      if (upper[i] >= 'a' && upper[i] <= 'z') upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
    }
    require(config::urlScheme(upper) == scheme, "the scheme's letter case changes the result", s);
  }

  bool content = kiosk::isAllowedContentURL(text);
  require(content == (scheme == "http" || scheme == "https"), "isAllowedContentURL is not \"http or https\"", s);
  bool sound = config::isSoundURL(text);
  require(kiosk::isAllowedSoundURL(text) == sound, "isAllowedSoundURL and isSoundURL disagree", s);
  require(sound == (content || text.starts_with("/kiosk/assets/")),
          "isSoundURL is not \"allowed content address or /kiosk/assets/ path\"", s);

  config::Config cfg;
  cfg.KioskID = "k";
  cfg.FrameURL = std::string(text);
  bool frame_ok = config::Validate(cfg).has_value();
  require(frame_ok == (!is_blank(text) && (text == "about:blank" || absolute)), "the frame address rule disagrees", s);

  (void)kiosk::adminURLFromManagementURL(text);
  (void)http::requestHostWithoutPort(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ruk::fuzz::no_throw("address tests", [&] { check(text); });
  return 0;
}
