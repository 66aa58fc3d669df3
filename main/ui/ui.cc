/*
 * Serves a fixed table of built-in assets. AddRoutes registers a handler for each entry and one
 * more for the page's second path; on a request the handler gives If-None-Match to Serve, which
 * asks NotModified whether to send the body or a bare 304. Handlers refer to the table's entries
 * without copying them, so the table must outlive the router.
 */
#include "main/ui/ui.h"

#include <string>

namespace app::ui {
namespace {

constexpr std::string_view kRevalidate = "no-cache";
constexpr std::string_view kForever = "public, max-age=31536000, immutable";

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

const Asset* Find(std::string_view path) {
  if (path == kPagePath) path = "/ui/";
  for (const Asset& asset : Assets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

bool NotModified(std::string_view list, std::string_view etag) {
  std::size_t i = 0;
  for (;;) {
    while (i < list.size() && (isBlank(list[i]) || list[i] == ',')) ++i;
    if (i == list.size()) return false;
    if (list[i] == '*') return true;
    // Dropping the prefix makes the comparison weak: W/"abc" matches the etag "abc".
    if (list.substr(i, 2) == "W/") i += 2;
    // The bounds test comes first because a list ending in W/ leaves `i` at its end.
    if (i == list.size() || list[i] != '"') return false;  // not an entity tag: ignore the rest
    const std::size_t close = list.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    if (list.substr(i, close + 1 - i) == etag) return true;
    // Each pass returns or moves beyond a closing quote, so the loop ends.
    i = close + 1;
  }
}

http::Reply Serve(const Asset& asset, std::string_view if_none_match) {
  http::Reply reply;
  reply.content_type = asset.content_type;
  if (NotModified(if_none_match, asset.etag)) {
    reply.status = boost::beast::http::status::not_modified;
  } else {
    reply.body = asset.body;
  }
  reply.headers = {
      {"ETag", std::string(asset.etag)},
      {"Cache-Control", std::string(asset.immutable ? kForever : kRevalidate)},
      {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
  };
  return reply;
}

void AddRoutes(http::Router& router, http::HeadForm head) {
  const auto handler = [](const Asset& asset) {
    return [&asset](const http::Request& request) {
      return Serve(asset, request.head.if_none_match());
    };
  };
  for (const Asset& asset : Assets()) router.AddGet(std::string(asset.path), handler(asset), head);
  router.AddGet(std::string(kPagePath), handler(*Find(kPagePath)), head);
}

}  // namespace app::ui
