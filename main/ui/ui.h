#pragma once
// The live page at /ui: HTML, CSS, script, icon and the vendored chart library, built into the
// binary (embed.cmake turns the files under main/ui into a generated source), and the answers
// they go out with. The page reads /metrics once a second and draws the host from it.

#include <span>
#include <string_view>

#include "main/http/router.h"

namespace app::ui {

// The page; "/ui/" answers it too.
inline constexpr std::string_view kPagePath = "/ui";

// Where the page's script and styles may come from, and where it may connect: its own origin
// only, no inline script or style, no frames, no forms. Trusted Types with no policy make any
// markup written from a string (innerHTML and the like) throw, so text from the scrape can only
// ever become text.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; "
    "require-trusted-types-for 'script'; trusted-types 'none'";

// One file the page is made of.
struct Asset {
  std::string_view path;  // "/ui/" for the page, "/ui/assets/<stem>.<hash><ext>" for the rest
  std::string_view content_type;
  std::string_view etag;  // with its double quotes
  // True for the versioned URLs: cached for a year and never revalidated. The page itself is
  // revalidated on every load, so a new binary's page names its new assets at once.
  bool immutable;
  std::string_view body;
};

// Every asset, the page first. Defined in the generated source.
[[nodiscard]] std::span<const Asset> Assets();

// The asset `path` names, or nullptr; kPagePath and "/ui/" both name the page.
[[nodiscard]] const Asset* Find(std::string_view path);

// If-None-Match's weak comparison (RFC 9110 13.1.2): true when the list holds "*" or `etag`,
// either with or without W/.
[[nodiscard]] bool NotModified(std::string_view if_none_match, std::string_view etag);

// An asset's answer: 200 with the body, or 304 without it when If-None-Match holds its ETag.
// Both carry its Content-Type, ETag, Cache-Control and the security headers.
[[nodiscard]] http::Reply Serve(const Asset& asset, std::string_view if_none_match);

// Registers GET for the page under kPagePath and "/ui/" and for each asset, answering HEAD as
// `head` says.
void AddRoutes(http::Router& router, http::HeadForm head);

}  // namespace app::ui
