// Serving the embedded page files: lookups, content types and the policy header, on the test
// page set that tests/shell/page embeds.
#include "shell/serve.h"

#include <gtest/gtest.h>

#include "build_config.h"
#include "tests/shell/hash_source.h"
#include "tests/support/test_support.h"
#include "web/app_context.h"

namespace {

namespace ts = testing_support;

using shell_test::sha256_source;

// Serves the embedded test page set with the policy from its generated context, and keeps the
// source index.html and test.js to compare served bodies against.
class ServeTest : public ::testing::Test {
 protected:
  const web::PageFiles& files = web::embedded_page_files();
  web::AppContext ctx = web::generate_context(files);
  std::string index = ts::read_file(ts::source_file("shell/page/index.html"));
  std::string script = ts::read_file(ts::source_file("shell/page/test.js"));
};

// script-src is 'self' plus the hashes of index.html's two inline scripts and of test.js. The
// second inline script is hashed with LF line ends, although its file has CR LF.
TEST_F(ServeTest, EveryRouteAnswersTheHtmlShellWithTheExactPolicy) {
  const std::string expected =
      std::string(
          "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; "
          "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost ") +
      build_config::SITE_ORIGIN + " " + build_config::MIRROR_ORIGIN + " " +
      build_config::ORVALDE_SITE_ORIGIN + " " + build_config::ORVALDE_MIRROR_ORIGIN + "; script-src 'self' " +
      sha256_source("window.inlineScriptRan = true;") + " " +
      sha256_source("\n  // This file has CR LF line ends; the web view hashes this script with LF ones.\n"
                    "  window.crlfScriptRan = true;\n") +
      " " + sha256_source(script);
  // Paths that name no served non-HTML file fall back to the shell: empty, the fallback pages,
  // unknown routes and even a path below a file ("/test.js/x").
  for (const char* path :
       {"", "/", "/index.html", "/200.html", "/404.html", "/index", "/no/such/route", "/test.js/x"}) {
    auto a = shell::serve_page(files, ctx.config.csp, path);
    ASSERT_TRUE(a) << path;
    EXPECT_EQ(a->body, index) << path;
    EXPECT_EQ(a->content_type, "text/html") << path;
    ASSERT_TRUE(a->csp) << path;
    EXPECT_EQ(*a->csp, expected) << path;
  }
}

TEST_F(ServeTest, FilesAnswerWithTheirContentType) {
  // A file that is not HTML gets its own body and no policy header.
  auto a = shell::serve_page(files, ctx.config.csp, "/test.js");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, script);
  EXPECT_EQ(a->content_type, "text/javascript");
  EXPECT_FALSE(a->csp);
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {{"/a.css", "text/css"},
               {"/builds/latest.json", "application/json"},
               {"/favicon.svg", "image/svg+xml"},
               {"/_fonts/x.woff2", "font/woff2"},
               {"/bg/y.webp", "image/webp"},
               {"/m.mjs", "text/javascript"},
               {"/unknown.bin", "application/octet-stream"}};
  // The type follows from the extension alone, so these paths need not exist; an unknown extension
  // gives application/octet-stream.
  for (const auto& c : cases) EXPECT_EQ(shell::content_type_for(c.path), c.type) << c.path;
}

TEST_F(ServeTest, LookupTriesHtmlThenIndexThenTheShell) {
  // A set of our own, to see each fallback pick the right file.
  static const std::uint8_t none[] = {0};
  // Only the paths matter for lookup; each entry shares the same one-byte array and has empty
  // brotli data.
  static const web::PageFile set[] = {{"/about.html", none, {}},
                                      {"/docs/index.html", none, {}},
                                      {"/index.html", none, {}},
                                      {"/x.js", none, {}}};
  web::PageFiles own{set, {}};
  struct Case {
    const char* path;
    const char* file;
  } cases[] = {{"/x.js", "/x.js"},        {"/about", "/about.html"},   {"/docs", "/docs/index.html"},
               {"/docs/", "/index.html"}, {"/nothing", "/index.html"}, {"", "/index.html"},
               {"x.js", "/x.js"}};
  for (const auto& c : cases) {
    // "/about" and "/docs" find their .html and index.html files, but "/docs/" falls to the shell,
    // and "x.js" without a leading slash still finds "/x.js".
    const web::PageFile* f = shell::lookup_page_file(own, c.path);
    ASSERT_NE(f, nullptr) << c.path;
    EXPECT_EQ(f->path, c.file) << c.path;
  }
}

// Comparing the data() pointers of the brotli spans checks for one stored copy, which equal bytes
// alone would not show.
TEST_F(ServeTest, IdenticalFilesShareOneStoredCopy) {
  const web::PageFile* a = files.find("/index.html");
  const web::PageFile* b = files.find("/200.html");
  const web::PageFile* c = files.find("/404.html");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->brotli.data(), b->brotli.data());
  EXPECT_EQ(a->brotli.data(), c->brotli.data());
}

}  // namespace
