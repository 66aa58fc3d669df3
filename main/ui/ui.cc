#include "main/ui/ui.h"

namespace app::ui {
namespace {

constexpr std::string_view kRevalidate = "no-cache";
constexpr std::string_view kForever = "public, max-age=31536000, immutable";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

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
    if (list.substr(i, 2) == "W/") i += 2;
    if (i == list.size() || list[i] != '"') return false;  // not an entity tag: ignore the rest
    const std::size_t close = list.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    if (list.substr(i, close + 1 - i) == etag) return true;
    i = close + 1;
  }
}

Reply Serve(const Asset& asset, std::string_view if_none_match) {
  Reply reply{200, {}, {}};
  if (NotModified(if_none_match, asset.etag)) {
    reply.status = 304;
  } else {
    reply.headers.push_back({"Content-Type", asset.content_type});
    reply.body = asset.body;
  }
  reply.headers.push_back({"ETag", asset.etag});
  reply.headers.push_back({"Cache-Control", asset.immutable ? kForever : kRevalidate});
  reply.headers.push_back({"Content-Security-Policy", kContentSecurityPolicy});
  reply.headers.push_back({"X-Content-Type-Options", "nosniff"});
  reply.headers.push_back({"Referrer-Policy", "no-referrer"});
  return reply;
}

}  // namespace app::ui
