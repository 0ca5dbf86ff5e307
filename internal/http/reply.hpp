#pragma once
// The API's reply conventions, shared by every handler: JSON replies, error replies,
// the method check, the plain-text 404, redirects and the security headers.

#include <string>
#include <string_view>

#include "internal/http/exchange.hpp"

namespace ruk::http {

// Sets Content-Type to application/json, the status, and the compact JSON text
// followed by one line feed.
void writeJSON(Reply& reply, int status, std::string json);
// {"error": message}
void writeError(Reply& reply, int status, std::string_view message);
// True when the request uses exactly that method; otherwise answers 405 with Allow.
bool requireMethod(Exchange& ex, std::string_view method);
// 405 with the given Allow value.
void writeMethodNotAllowed(Reply& reply, std::string_view allow);
// "404 page not found" in plain text.
void writeNotFound(Reply& reply);
// A redirect to url (an absolute path with its query) with a short HTML body for GET.
void writeRedirect(Exchange& ex, std::string_view url, int status);

void set_security_headers(Headers& headers);
// Adds X-Content-Type-Options and Referrer-Policy to every reply, then calls next.
Handler withSecurityHeaders(Handler next);

// {"key":"value"} with one string member.
std::string json_object1(std::string_view key, std::string_view value);

// & < > " ' as HTML character references.
std::string htmlEscape(std::string_view s);

}  // namespace ruk::http
