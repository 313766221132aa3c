// The build-time generator of the embedded page files, run as the build runs it.
#include <gtest/gtest.h>

#include <regex>

#include "tests/shell/hash_source.h"
#include "tests/support/test_support.h"

namespace {

namespace ts = testing_support;

using shell_test::sha256_source;

// Builds an index.html whose script scan must tell cases apart: an upper-case SCRIPT tag, a script
// with src (not inline), an attribute value holding ">" and "src=", a "<scripts>" element that is
// no script, and a script that builds a closing tag only at run time. Only the four inline bodies
// may end up hashed.
TEST(PageFilesGen, HashesEveryInlineScriptAndScriptFile) {
  ts::TempDir tmp;
  const std::string inline1 = R"({"imports":{"#entry":"/_app/entry.js"}})";
  const std::string inline2 = "\n  document.documentElement.classList.add(\"dark\");\n";
  // The literal text holds "</scr" and "ipt>" apart, so no closing tag appears in the file and the
  // scan must not end this script early.
  const std::string inline3 = "window.a = \"</scr\" + \"ipt>\";";
  const std::string inline4 = R"({"serverRendered":false})";
  ts::write_file(tmp / "page/index.html",
                 "<!DOCTYPE html><html><head>\n<SCRIPT type=\"importmap\">" + inline1 + "</SCRIPT>\n" +
                     "<script type=\"module\" src=\"/_app/entry.js\"></script>\n" +
                     "<script data-note=\"a>b src=x\">" + inline2 + "</script>\n" +
                     "<scripts>not a script</scripts>\n</head><body>\n<script>" + inline3 + "</script>\n" +
                     "<script type=\"application/json\" id=\"data\">" + inline4 +
                     "</script>\n</body></html>");
  // 200.html gets exactly the bytes of index.html, which the shared-copy check at the end relies
  // on.
  ts::write_file(tmp / "page/200.html", ts::read_file(tmp / "page/index.html"));
  ts::write_file(tmp / "page/_app/entry.js", "export const x = 1;\n");
  // "/_app/chunks/b.mjs" sorts before "/_app/entry.js" ('c' before 'e'), which is why b.mjs's hash
  // comes first in files_list below.
  ts::write_file(tmp / "page/_app/chunks/b.mjs", "export default 2;\n");
  // No script, so it must stay out of script_hashes.
  ts::write_file(tmp / "page/favicon.svg", "<svg/>");

  // Arguments are the page folder and the C++ source to write.
  auto r = ts::run({ts::bin("page-files-gen").string(), (tmp / "page").string(), (tmp / "out.cpp").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string out = ts::read_file(tmp / "out.cpp");

  // The inline scripts of the document, in order, with the src script left out.
  std::string inline_list = "{\"" + sha256_source(inline1) + "\", \"" + sha256_source(inline2) + "\", \"" +
                            sha256_source(inline3) + "\", \"" + sha256_source(inline4) + "\", }";
  // Each hash is followed by ", " and the list closes with "}", the exact shape the generator
  // writes; on failure the 600 characters from the first "inline" show what it wrote instead.
  EXPECT_NE(out.find(inline_list), std::string::npos) << out.substr(out.find("inline"), 600);
  // The script files, in path order.
  std::string files_list = "{\"" + sha256_source("export default 2;\n") + "\", \"" +
                           sha256_source("export const x = 1;\n") + "\", }";
  EXPECT_NE(out.find("script_hashes[] = " + files_list), std::string::npos);
  // Two documents with the same bytes share one stored copy.
  std::smatch m1, m2;
  // The captured blob name is the stored copy the entry points to; equal names for both documents
  // mean one copy.
  ASSERT_TRUE(std::regex_search(out, m1, std::regex("\\{\"/index.html\", (blob[0-9]+)")));
  ASSERT_TRUE(std::regex_search(out, m2, std::regex("\\{\"/200.html\", (blob[0-9]+)")));
  EXPECT_EQ(m1[1], m2[1]);
}

// The std::string constructor is given the length 101 so that the NUL inside the text is kept.
// Expected trace: "\r\n" becomes "\n", a lone "\r" becomes "\n" and the NUL becomes U+FFFD, so
// "\n\rtwo();\r\r\n" turns into "\n\ntwo();\n\n".
TEST(PageFilesGen, HashesInlineScriptsWithTheLineEndsTheWebViewSees) {
  ts::TempDir tmp;
  // CR LF line ends, a lone CR and a NUL, which the HTML parser turns into LF, LF and U+FFFD.
  ts::write_file(tmp / "page/index.html", std::string("<html>\r\n<script>\r\n  a = 1;\r\n  b = 2;\rc = \"\0\";\r\n</script>\r\n"
                                                      "<script>one();\n\rtwo();\r\r\n</script></html>\r\n",
                                                      101));
  auto r = ts::run({ts::bin("page-files-gen").string(), (tmp / "page").string(), (tmp / "out.cpp").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string out = ts::read_file(tmp / "out.cpp");
  // "\xEF\xBF\xBD" is U+FFFD in UTF-8, which is what the NUL in the file turns into.
  const std::string expected = "{\"" + sha256_source("\n  a = 1;\n  b = 2;\nc = \"\xEF\xBF\xBD\";\n") + "\", \"" +
                               sha256_source("one();\n\ntwo();\n\n") + "\", }";
  EXPECT_NE(out.find(expected), std::string::npos) << out.substr(out.find("inline"), 300);
}

// Another .html file does not stand in for index.html: the generator exits 1 and names the reason
// on stderr.
TEST(PageFilesGen, RefusesAFolderWithoutIndexHtml) {
  ts::TempDir tmp;
  ts::write_file(tmp / "page/other.html", "<p>");
  auto r = ts::run({ts::bin("page-files-gen").string(), (tmp / "page").string(), (tmp / "out.cpp").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("no index.html"), std::string::npos) << r.err;
}

}  // namespace
