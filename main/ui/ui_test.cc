#include "main/ui/ui.h"

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace app::ui {
namespace {

std::string readSource(const std::string& relative) {
  std::ifstream in(std::string(UI_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string_view headerValue(const Reply& reply, std::string_view name) {
  for (const Header& h : reply.headers) {
    if (h.name == name) return h.value;
  }
  return {};
}

TEST(Assets, CarryTheSourceFiles) {
  const struct {
    const char* file;
    const char* url_prefix;
    const char* url_suffix;
    const char* content_type;
  } cases[] = {
      {"page/page.js", "/ui/assets/page.", ".js", "text/javascript; charset=utf-8"},
      {"page/page.css", "/ui/assets/page.", ".css", "text/css; charset=utf-8"},
      {"page/icon.png", "/ui/assets/icon.", ".png", "image/png"},
      {"vendor/uplot/uPlot.iife.min.js", "/ui/assets/uPlot.iife.min.", ".js",
       "text/javascript; charset=utf-8"},
      {"vendor/uplot/uPlot.min.css", "/ui/assets/uPlot.min.", ".css", "text/css; charset=utf-8"},
      {"vendor/uplot/LICENSE", "/ui/assets/LICENSE.", ".txt", "text/plain; charset=utf-8"},
  };
  ASSERT_EQ(Assets().size(), std::size(cases) + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string want = readSource(c.file);
    ASSERT_FALSE(want.empty());
    const Asset* found = nullptr;
    for (const Asset& a : Assets()) {
      if (a.path.starts_with(c.url_prefix) && a.path.ends_with(c.url_suffix)) found = &a;
    }
    ASSERT_NE(found, nullptr);
    // Whole, or without a leading /*! */ banner (uPlot's names a web address).
    ASSERT_TRUE(want.ends_with(found->body));
    const std::string cut = want.substr(0, want.size() - found->body.size());
    EXPECT_TRUE(cut.empty() || (cut.starts_with("/*!") && cut.ends_with("*/\n") &&
                                cut.find("*/") == cut.size() - 3))
        << cut;
    EXPECT_TRUE(found->path.ends_with(c.url_suffix)) << found->path;
    EXPECT_EQ(found->content_type, c.content_type);
    EXPECT_TRUE(found->immutable);
    // The URL's version is the ETag's: "/ui/assets/page.<16 hex>.js" and "\"<16 hex>\"".
    EXPECT_EQ(found->path.substr(std::string_view(c.url_prefix).size(), 16),
              found->etag.substr(1, 16));
    EXPECT_EQ(found->etag.size(), 18U);
  }
}

// The binary names no web address, and the page asks no other host for anything.
TEST(Assets, HoldNoWebAddress) {
  for (const Asset& a : Assets()) {
    SCOPED_TRACE(a.path);
    for (const char* web : {"http://", "https://", "www."}) {
      EXPECT_EQ(a.body.find(web), std::string_view::npos) << web;
    }
    // Nor a URL without its scheme, where markup and style name URLs.
    if (a.content_type.starts_with("text/html") || a.content_type.starts_with("text/css")) {
      EXPECT_EQ(a.body.find("//"), std::string_view::npos);
    }
  }
}

// Every URL the page names is one of its assets or /metrics, on its own origin; every asset is
// named, so none is dead weight.
TEST(Assets, PageNamesExactlyItsAssetsAndMetrics) {
  const Asset* page = Find(kPagePath);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  EXPECT_FALSE(page->immutable);
  const std::string html(page->body);
  EXPECT_EQ(html.find('@'), std::string::npos) << "a mark was left in the page";

  std::set<std::string> named;
  const std::regex url(R"re((?:src|href)="([^"]*)")re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), url); it != std::sregex_iterator();
       ++it) {
    named.insert((*it)[1]);
  }
  std::set<std::string> want = {"/metrics"};
  for (const Asset& a : Assets()) {
    if (&a != page) want.insert(std::string(a.path));
  }
  EXPECT_EQ(named, want);
  // Inline script or style would be refused by the policy the page is served with.
  EXPECT_EQ(html.find("<style"), std::string::npos);
  EXPECT_EQ(html.find(" style="), std::string::npos);
  EXPECT_EQ(std::regex_search(html, std::regex("<script(?![^>]* src=)")), false);
}

TEST(Find, NamesThePageUnderBothPathsAndNothingElse) {
  const Asset* page = Find("/ui");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(Find("/ui/"), page);
  for (const char* path : {"/ui//", "/UI", "/ui/index.html", "/ui/assets/", "/", "/metrics", ""}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Find(path), nullptr);
  }
  for (const Asset& a : Assets()) EXPECT_EQ(Find(a.path), &a);
}

TEST(NotModified, ComparesEntityTagsWeakly) {
  const struct {
    const char* list;
    bool want;
  } cases[] = {
      {R"("abc")", true},
      {R"(W/"abc")", true},
      {R"("x", "abc")", true},
      {R"("x",W/"abc")", true},
      {R"(  "x" ,, "abc"  )", true},
      {"*", true},
      {"", false},
      {R"("abcd")", false},
      {R"("ab")", false},
      {R"(abc)", false},  // not quoted: not an entity tag
      {R"("x", abc, "abc")", false},
      {R"("abc)", false},
      {R"(w/"abc")", false},  // the weak prefix is case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(NotModified(c.list, R"("abc")"), c.want);
  }
}

TEST(Serve, AnswersTheBodyOrNotModifiedWithTheSameHeaders) {
  const Asset* page = Find(kPagePath);
  ASSERT_NE(page, nullptr);
  const Asset* script = nullptr;
  for (const Asset& a : Assets()) {
    if (a.path.ends_with(".js")) script = &a;
  }
  ASSERT_NE(script, nullptr);

  const Reply full = Serve(*page, R"("0000000000000000")");
  EXPECT_EQ(full.status, 200U);
  EXPECT_EQ(full.body, page->body);
  EXPECT_EQ(headerValue(full, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(headerValue(full, "ETag"), page->etag);
  EXPECT_EQ(headerValue(full, "Cache-Control"), "no-cache");
  EXPECT_EQ(headerValue(full, "X-Content-Type-Options"), "nosniff");
  const std::string_view policy = headerValue(full, "Content-Security-Policy");
  EXPECT_TRUE(policy.starts_with("default-src 'none'; ")) << policy;
  EXPECT_EQ(policy.find("unsafe"), std::string_view::npos);

  const Reply cached = Serve(*page, page->etag);
  EXPECT_EQ(cached.status, 304U);
  EXPECT_TRUE(cached.body.empty());
  EXPECT_EQ(headerValue(cached, "Content-Type"), "");
  EXPECT_EQ(headerValue(cached, "ETag"), page->etag);
  EXPECT_EQ(headerValue(cached, "Cache-Control"), "no-cache");
  EXPECT_EQ(headerValue(cached, "Content-Security-Policy"), policy);

  const Reply asset = Serve(*script, "");
  EXPECT_EQ(asset.status, 200U);
  EXPECT_EQ(headerValue(asset, "Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(headerValue(asset, "Content-Security-Policy"), policy);
}

}  // namespace
}  // namespace app::ui
