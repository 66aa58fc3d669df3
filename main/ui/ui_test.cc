/*
 * Checks the embedded assets against their source files, then the code that serves them, from path
 * lookup and tag matching up to whole requests sent through a router. The asset comparison reads
 * files under UI_SOURCE_DIR, so the source tree must be present when the test runs. The page's
 * ETag and length are taken from Assets() and not written out, so editing the page does not break
 * those expectations.
 */
#include "main/ui/ui.h"

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <boost/asio/buffer.hpp>

#include <gtest/gtest.h>

#include "main/output/logger.h"

namespace app::ui {
namespace {

namespace beast = boost::beast;

// A file that cannot be opened gives an empty string and no error, so callers must check for that.
// Binary mode keeps the bytes as they are for an exact comparison.
std::string readSource(const std::string& relative) {
  std::ifstream in(std::string(UI_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A missing header and an empty one both come back as "".
std::string headerValue(const http::Reply& reply, std::string_view name) {
  for (const auto& [field, value] : reply.headers) {
    if (field == name) return value;
  }
  return {};
}

// Takes a whole request as text and parses it in one step. The check is an EXPECT because
// GoogleTest's ASSERT macros cannot be used in a function that returns a value.
http::RequestHead parseHead(std::string_view request) {
  http::RequestHead head;
  head.eager(true);
  beast::error_code ec;
  head.put(boost::asio::buffer(request.data(), request.size()), ec);
  EXPECT_FALSE(ec) << ec.message();
  return head;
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
  // The extra one is the page, which has no row here. An asset added without a row fails on this
  // count.
  ASSERT_EQ(Assets().size(), std::size(cases) + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string want = readSource(c.file);
    // Catches a source that could not be read.
    ASSERT_FALSE(want.empty());
    const Asset* found = nullptr;
    for (const Asset& a : Assets()) {
      // Both ends are needed: "/ui/assets/page." begins the script's path and the style sheet's,
      // and only the suffix tells them apart.
      if (a.path.starts_with(c.url_prefix) && a.path.ends_with(c.url_suffix)) found = &a;
    }
    ASSERT_NE(found, nullptr);
    // Whole, or without a leading /*! */ banner (uPlot's names a web address).
    ASSERT_TRUE(want.ends_with(found->body));
    // What the embedded body lacks at the front: a 100-byte source with an 80-byte body leaves the
    // first 20 bytes. The ends_with check above keeps the subtraction from wrapping.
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
    // Sixteen digits and the two quotes.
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
  // The first group captures the text between the quotes. The raw string needs its own delimiter
  // because the pattern itself contains )", which would end a plain one.
  const std::regex url(R"re((?:src|href)="([^"]*)")re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), url); it != std::sregex_iterator();
       ++it) {
    named.insert((*it)[1]);
  }
  std::set<std::string> want = {"/metrics"};
  for (const Asset& a : Assets()) {
    if (&a != page) want.insert(std::string(a.path));
  }
  // Equality checks both directions: a URL that is no asset fails, and so does an asset the page
  // does not name.
  EXPECT_EQ(named, want);
  // Inline script or style would be refused by the policy the page is served with.
  EXPECT_EQ(html.find("<style"), std::string::npos);
  EXPECT_EQ(html.find(" style="), std::string::npos);
  // The lookahead finds a script tag with no src before its closing bracket: <script src="a.js">
  // passes, while <script>x</script> fails the test.
  EXPECT_EQ(std::regex_search(html, std::regex("<script(?![^>]* src=)")), false);
}

TEST(Find, NamesThePageUnderBothPathsAndNothingElse) {
  const Asset* page = Find("/ui");
  ASSERT_NE(page, nullptr);
  // Compares pointers, so both paths must lead to the same table entry and not merely to equal
  // content.
  EXPECT_EQ(Find("/ui/"), page);
  // Lookup is exact: an extra slash, another case or a bare directory finds nothing.
  for (const char* path : {"/ui//", "/UI", "/ui/index.html", "/ui/assets/", "/", "/metrics", ""}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Find(path), nullptr);
  }
  // Find returns the first match, so this also fails if two assets share a path.
  for (const Asset& a : Assets()) EXPECT_EQ(Find(a.path), &a);
}

// Each list is matched against the tag "abc". Blanks and empty elements are skipped, but the first
// element that is not a quoted tag ends the scan, which is why "x", abc, "abc" does not match
// although the tag comes last.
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
    // Any script will do; it stands for the immutable assets in the checks below.
    if (a.path.ends_with(".js")) script = &a;
  }
  ASSERT_NE(script, nullptr);

  const http::Reply full = Serve(*page, R"("0000000000000000")");
  EXPECT_EQ(full.status, beast::http::status::ok);
  EXPECT_EQ(full.body, page->body);
  EXPECT_EQ(full.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(headerValue(full, "ETag"), page->etag);
  EXPECT_EQ(headerValue(full, "Cache-Control"), "no-cache");
  EXPECT_EQ(headerValue(full, "X-Content-Type-Options"), "nosniff");
  // Kept to check that the 304 and the script's answer carry the identical policy.
  const std::string policy = headerValue(full, "Content-Security-Policy");
  EXPECT_TRUE(policy.starts_with("default-src 'none'; ")) << policy;
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);

  // The page's own tag is sent back, as a browser revalidating its copy would do.
  const http::Reply cached = Serve(*page, page->etag);
  EXPECT_EQ(cached.status, beast::http::status::not_modified);
  EXPECT_TRUE(cached.body.empty());
  EXPECT_EQ(headerValue(cached, "ETag"), page->etag);
  EXPECT_EQ(headerValue(cached, "Cache-Control"), "no-cache");
  EXPECT_EQ(headerValue(cached, "Content-Security-Policy"), policy);

  // An empty list holds no tag, so the body is sent.
  const http::Reply asset = Serve(*script, "");
  EXPECT_EQ(asset.status, beast::http::status::ok);
  EXPECT_EQ(headerValue(asset, "Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(headerValue(asset, "Content-Security-Policy"), policy);
}

// Through the route table, with HEAD refused and answered as GET.
TEST(AddRoutes, AnswerThePageItsAssetsAndRevalidation) {
  const Asset* page = Find(kPagePath);
  ASSERT_NE(page, nullptr);
  // Relies on the licence being the last entry; the suffix check below stops the test if the order
  // changes.
  const std::string licence(Assets().back().path);  // uPlot's, served as text
  ASSERT_TRUE(licence.ends_with(".txt"));
  const std::string etag(page->etag);
  const struct {
    std::string request;
    unsigned status_refused;   // HEAD refused
    unsigned status_like_get;  // HEAD answered as GET
    const char* content_type;  // "": none
    const char* length;        // Content-Length; nullptr: the page's; "": none
  } cases[] = {
      {"GET /ui HTTP/1.1\r\nHost: h\r\n\r\n", 200, 200, "text/html; charset=utf-8", nullptr},
      {"GET /ui/ HTTP/1.1\r\nHost: h\r\n\r\n", 200, 200, "text/html; charset=utf-8", nullptr},
      {"GET /ui?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", 200, 200, "text/html; charset=utf-8", nullptr},
      {"HEAD /ui HTTP/1.1\r\nHost: h\r\n\r\n", 405, 200, "text/html; charset=utf-8", nullptr},
      {"GET " + licence + " HTTP/1.1\r\nHost: h\r\n\r\n", 200, 200, "text/plain; charset=utf-8",
       "1078"},
      {"GET /ui HTTP/1.1\r\nHost: h\r\nIf-None-Match: " + etag + "\r\n\r\n", 304, 304,
       "text/html; charset=utf-8", ""},
      // List headers may come in several fields.
      {"GET /ui HTTP/1.1\r\nHost: h\r\nIf-None-Match: \"x\"\r\nIf-None-Match: " + etag + "\r\n\r\n",
       304, 304, "text/html; charset=utf-8", ""},
      {"HEAD /ui HTTP/1.1\r\nHost: h\r\nIf-None-Match: " + etag + "\r\n\r\n", 405, 304,
       "text/html; charset=utf-8", ""},
      {"GET /ui HTTP/1.1\r\nHost: h\r\nIf-None-Match: \"x\"\r\n\r\n", 200, 200,
       "text/html; charset=utf-8", nullptr},
      {"OPTIONS /ui HTTP/1.1\r\nHost: h\r\n\r\n", 204, 204, "", ""},
      {"POST /ui HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", 405, 405,
       "application/json; charset=UTF-8", "33"},
      {"GET /ui/assets/none.js HTTP/1.1\r\nHost: h\r\n\r\n", 404, 404,
       "application/json; charset=UTF-8", "24"},
      {"GET /ui/index.html HTTP/1.1\r\nHost: h\r\n\r\n", 404, 404,
       "application/json; charset=UTF-8", "24"},
  };
  // The HEAD form is fixed when routes are added, so each form gets a fresh router and runs
  // through the whole table of requests.
  for (const http::HeadForm form : {http::HeadForm::kRefused, http::HeadForm::kLikeGet}) {
    output::Logger logger(-1, false);
    http::Router router(logger);
    AddRoutes(router, form);
    EXPECT_EQ(router.AllowValue("/ui"),
              form == http::HeadForm::kRefused ? "OPTIONS, GET" : "OPTIONS, GET, HEAD");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.request);
      // Picks the status column for this form: HEAD /ui expects 405 when refused and 200 when
      // answered as GET.
      const unsigned want = form == http::HeadForm::kRefused ? c.status_refused : c.status_like_get;
      const http::Response res = router.Route(parseHead(c.request)).message;
      // Ends the whole test on a mismatch, since the header checks below depend on the status.
      ASSERT_EQ(res.result_int(), want);
      // Gives "" for an absent header, which is how the table's "" entries come to mean none.
      const auto field = [&res](beast::http::field name) {
        const auto it = res.find(name);
        return it == res.end() ? std::string() : std::string(it->value());
      };
      if (want == 405 && c.request.starts_with("HEAD")) continue;  // as /metrics answers
      EXPECT_EQ(field(beast::http::field::content_type), c.content_type);
      // A HEAD answered as GET must still announce the page's full length, although its body is
      // checked to be empty below.
      EXPECT_EQ(field(beast::http::field::content_length),
                c.length != nullptr ? c.length : std::to_string(page->body.size()));
      // The policy comes from Serve, so the 204, 404 and 405 answers must not have it.
      const bool ours = want == 200 || want == 304;
      EXPECT_EQ(res.find("Content-Security-Policy") != res.end(), ours);
      if (want == 304 || c.request.starts_with("HEAD")) {
        EXPECT_TRUE(res.body().empty());
      }
    }
  }
}

}  // namespace
}  // namespace app::ui
