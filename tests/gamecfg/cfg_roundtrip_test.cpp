// Property: parsing a file and rendering it again changes nothing but what the text model allows
// (CRLF to LF, a final line end, headers without surrounding white space, a later [] dropped, a
// blank line after a named section that ends with a non-blank line and is followed by another).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "gamecfg/cfg_text.h"

namespace {

using gamecfg::CfgSections;

const std::vector<std::string> kLinePieces = {"mode=1",
                                              "mode = 2",
                                              " mode=3",
                                              "key\t=\tvalue",
                                              "; comment",
                                              "# hash",
                                              "",
                                              " ",
                                              "\t",
                                              "\xC2\xA0",
                                              "[a=b]",
                                              "[screen] ; c",
                                              "word",
                                              "=",
                                              "driver=\"d3d12\"",
                                              "x=\"a\"b\"",
                                              "\xEF\xBB\xBF[bom]",
                                              "\xE2\x80\x83",
                                              "a\rb",
                                              "ünïcode=ß",
                                              "[",
                                              "]",
                                              "[[x]]=1"};
const std::vector<std::string> kHeaders = {"[screen]", " [screen] ",           "[rendering]", "[ spaced ]",
                                           "[]",       "\t[game]\xE3\x80\x80", "[[x]]",       "[screen]"};

struct Generated {
  std::string text;
  // What the model writes back for it, built independently of the parser.
  std::string expected;
};

Generated generate(std::mt19937& rng) {
  std::uniform_int_distribution<int> pick(0, 99);
  Generated g;
  struct Sec {
    bool named;
    std::string name;
    std::vector<std::string> lines;
  };
  std::vector<Sec> secs{{false, "", {}}};
  int n = pick(rng) % 25;
  bool crlf = pick(rng) < 30;
  std::vector<std::string> raw_lines;
  for (int i = 0; i < n; ++i) {
    if (pick(rng) < 20) {
      const std::string& h = kHeaders[pick(rng) % kHeaders.size()];
      raw_lines.push_back(h);
      // The trimmed inside is the name: the headers above trim to "[...]".
      std::string t = h;
      auto is_edge_space = [](const std::string& s, bool front) {
        for (std::string sp : {" ", "\t", "\xE3\x80\x80"})
          if (front ? s.starts_with(sp) : s.ends_with(sp)) return sp.size();
        return std::size_t{0};
      };
      while (auto k = is_edge_space(t, true)) t.erase(0, k);
      while (auto k = is_edge_space(t, false)) t.erase(t.size() - k);
      secs.push_back({true, t.substr(1, t.size() - 2), {}});
    } else {
      const std::string& l = kLinePieces[pick(rng) % kLinePieces.size()];
      raw_lines.push_back(l);
      secs.back().lines.push_back(l);
    }
  }
  // A last empty line cannot be told from a final line end, so it always gets one.
  bool final_end = pick(rng) < 70 || (!raw_lines.empty() && raw_lines.back().empty());
  for (std::size_t i = 0; i < raw_lines.size(); ++i) {
    g.text += raw_lines[i];
    if (i + 1 < raw_lines.size() || final_end) g.text += crlf ? "\r\n" : "\n";
  }
  // A last line "a\rb" without a final line end keeps its CR; so does every other one.
  for (std::size_t i = 0; i < secs.size(); ++i) {
    const Sec& s = secs[i];
    if (!s.name.empty()) g.expected += "[" + s.name + "]\n";
    for (const std::string& l : s.lines) g.expected += l + "\n";
    bool last_blank = !s.lines.empty() && gamecfg::is_blank_line(s.lines.back());
    if (!s.name.empty() && i + 1 < secs.size() && !s.lines.empty() && !last_blank) g.expected += "\n";
  }
  return g;
}

TEST(CfgRoundTrip, ParseThenRenderKeepsEveryLine) {
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    Generated g = generate(rng);
    CfgSections s = gamecfg::parse_cfg_text(g.text);
    std::string once = gamecfg::render_cfg(s);
    ASSERT_EQ(once, g.expected) << "input: " << g.text;
    // The written form is a fixed point only up to the blank lines the writer adds: a second pass
    // keeps every line the first one wrote.
    std::string twice = gamecfg::render_cfg(gamecfg::parse_cfg_text(once));
    ASSERT_EQ(gamecfg::render_cfg(gamecfg::parse_cfg_text(twice)), twice) << "input: " << g.text;
  }
}

TEST(CfgRoundTrip, EditsTouchOnlyTheirOwnLines) {
  // Setting one key and removing it again from a rendering section leaves every other line in place.
  std::mt19937 rng(11);
  for (int i = 0; i < 5000; ++i) {
    Generated g = generate(rng);
    CfgSections s = gamecfg::parse_cfg_text(g.text);
    std::vector<std::string> before;
    for (const auto& sec : s)
      for (const auto& l : sec.lines) before.push_back(sec.name + "|" + l);
    gamecfg::set_cfg_value(s, "rendering", "owned/key", "1");
    ASSERT_EQ(gamecfg::get_cfg_value(s, "rendering", "owned/key"), "1");
    gamecfg::remove_rendering_key(s, "owned/key");
    std::vector<std::string> after;
    for (const auto& sec : s)
      for (const auto& l : sec.lines) after.push_back(sec.name + "|" + l);
    // A created section brings one blank line of its own; nothing else differs.
    if (after.size() == before.size() + 1) {
      ASSERT_EQ(after.back(), "rendering|");
      after.pop_back();
    }
    ASSERT_EQ(after, before) << "input: " << g.text;
  }
}

}  // namespace
