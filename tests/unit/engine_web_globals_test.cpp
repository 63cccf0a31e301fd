// URL, URLSearchParams and TextEncoder of the web-globals prelude, run inside
// an engine over the host codecs, and the JavaScript URL against the C++ URL
// module over the WHATWG conformance data.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "engine/recipe_engine.hpp"
#include "support/engine_test_hooks.hpp"
#include "unit/engine_test_env.hpp"
#include "web/codecs.hpp"

namespace {

using nlohmann::json;
using namespace qv::engine;
namespace hooks = qv::engine::test_hooks;

// usv replaces each lone surrogate, a high one not followed by a low one or a low one not preceded
// by a high one, with U+FFFD, so the strings returned to the host are valid Unicode. W is frozen
// so that no case can replace run or conformance.
constexpr std::string_view kProbe = R"JS(
const usv = (s) => String(s).replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, "\ufffd");
const FIELDS = ["href", "origin", "protocol", "username", "password", "hostname", "port", "pathname", "search", "hash"];
globalThis.W = Object.freeze({
  // Evaluates one expression of the case table.
  run(expression) { return (0, eval)(expression); },
  // Every object case of urltestdata.json through the script URL.
  conformance(text) {
    return JSON.parse(text).filter((c) => typeof c === "object").map((c) => {
      let fields = null;
      try {
        const url = c.base === null ? new URL(c.input) : new URL(c.input, c.base);
        fields = {};
        for (const name of FIELDS) fields[name] = url[name];
      } catch (e) {
        if (!(e instanceof TypeError) || e.message !== "Invalid URL") fields = "unexpected " + e;
      }
      return { input: usv(c.input), base: c.base === null ? null : usv(c.base), fields };
    });
  },
});
)JS";

// A failed creation is recorded as a non-fatal failure carrying the engine's creation error; the
// engine is then moved out of the optional.
RecipeEngine make_engine() {
  auto e = hooks::new_engine_with_scripts({kProbe});
  if (!e) ADD_FAILURE() << hooks::last_creation_failure();
  return std::move(*e);
}

TEST(EngineWebGlobals, BehaveAsTheirScriptsExpect) {
  RecipeEngine e = make_engine();
  struct Case {
    const char* expression;
    const char* expected;  // JSON
  };
  // Each expected value is JSON text, parsed and compared with the whole result. Example:
  // TextEncoder turns U+00E9 into 195, 169, the euro sign into 226, 130, 172, and the surrogate
  // pair into four bytes starting 240; "%FF" is not valid UTF-8, so it decodes to U+FFFD and
  // re-serializes as %EF%BF%BD, while "%zz" is not an escape at all, so it stays literal and its %
  // serializes as %25.
  const Case cases[] = {
      // Default ports vanish, others stay.
      {R"(new URL("https://a.example:443/p").port)", R"("")"},
      {R"(new URL("https://a.example:8443/p").port)", R"("8443")"},
      // A present but empty query.
      {R"((() => { const u = new URL("https://a.example/p?"); return [u.search, u.searchParams.size, u.href]; })())",
       R"(["", 0, "https://a.example/p?"])"},
      // Relative input: against a base, without one, and with a null base.
      {R"(new URL("/x?y#z", "https://a.example/p/q").href)", R"("https://a.example/x?y#z")"},
      {R"((() => { try { new URL("/x"); return "parsed"; } catch (e) { return [e.name, e.message]; } })())",
       R"(["TypeError", "Invalid URL"])"},
      {R"((() => { try { new URL("/x", null); return "parsed"; } catch (e) { return [e.name, e.message]; } })())",
       R"(["TypeError", "Invalid URL"])"},
      {R"(new URL("https://a.example/", undefined).href)", R"("https://a.example/")"},
      // searchParams changes rewrite search and href, keeping the hash.
      {R"((() => { const u = new URL("https://a.example/p?a=1#frag"); u.searchParams.set("b", "x y");
           return [u.search, u.href, u.origin, u.pathname, u.hash]; })())",
       R"(["?a=1&b=x+y", "https://a.example/p?a=1&b=x+y#frag", "https://a.example", "/p", "#frag"])"},
      {R"((() => { const u = new URL("https://a.example/p?a=1#f"); u.searchParams.delete("a");
           return [u.search, u.href]; })())",
       R"(["", "https://a.example/p#f"])"},
      // Fields are plain data.
      {R"((() => { const u = new URL("https://a.example/p"); u.search = "?z"; u.hash = "#h";
           return [u.href, u.search, u.hash, String(u), JSON.stringify({ u })]; })())",
       R"(["https://a.example/p", "?z", "#h", "https://a.example/p", "{\"u\":\"https://a.example/p\"}"])"},
      // Opaque origin, credentials, hostname without port.
      {R"(new URL("data:text/plain,hi").origin)", R"("null")"},
      {R"((() => { const u = new URL("https://us%20er:pw@A.Example:8080/a/../b?q=1#x");
           return [u.username, u.password, u.hostname, u.port, u.pathname, u.search, u.hash, u.protocol, u.origin]; })())",
       R"(["us%20er", "pw", "a.example", "8080", "/b", "?q=1", "#x", "https:", "https://a.example:8080"])"},
      // Lone surrogates become U+FFFD before parsing.
      {R"(new URL("https://a.example/\ud800").pathname)", R"("/%EF%BF%BD")"},
      // URLSearchParams from text.
      {R"((() => { const p = new URLSearchParams("?a=1&a=2&b"); const all = p.getAll("a"); const b = p.get("b");
           p.set("a", "3"); return [all, b, p.toString(), p.get("zz"), p.has("b"), p.size]; })())",
       R"([["1", "2"], "", "a=3&b=", null, true, 2])"},
      {R"(new URLSearchParams("a=%zz&b=%FF&c=x+y&&d").toString())", R"("a=%25zz&b=%EF%BF%BD&c=x+y&d=")"},
      {R"((() => { const p = new URLSearchParams("a=%zz&b=%FF"); return [p.get("a"), p.get("b")]; })())",
       R"(["%zz", "\ufffd"])"},
      // From pairs and from objects.
      {R"((() => { try { new URLSearchParams([["a"]]); return "built"; } catch (e) { return [e.name, e.message]; } })())",
       R"(["TypeError", "Invalid parameter pair"])"},
      {R"(new URLSearchParams([["\u00e9", "~"], ["sp ace", "*-._!"]]).toString())",
       R"("%C3%A9=%7E&sp+ace=*-._%21")"},
      {R"(new URLSearchParams([["\ud800", "v"]]).toString())", R"("%EF%BF%BD=v")"},
      {R"(new URLSearchParams({ a: 1, b: "x" }).toString())", R"("a=1&b=x")"},
      {R"([new URLSearchParams(null).size, new URLSearchParams().toString(), new URLSearchParams(undefined).size])",
       R"([0, "", 0])"},
      {R"((() => { const p = new URLSearchParams("x=1&y=2&x=3");
           return [[...p], [...p.keys()], [...p.values()], [...p.entries()].length]; })())",
       R"([[["x", "1"], ["y", "2"], ["x", "3"]], ["x", "y", "x"], ["1", "2", "3"], 3])"},
      {R"((() => { const p = new URLSearchParams("x=1&y=2&x=3"); p.set("x", "9"); p.append("z", "0");
           return p.toString(); })())",
       R"("x=9&y=2&z=0")"},
      // TextEncoder.
      {R"((() => { const t = new TextEncoder(); const b = t.encode("\u00e9\u20ac\ud83d\ude00");
           return [t.encoding, b instanceof Uint8Array, Array.from(b)]; })())",
       R"(["utf-8", true, [195, 169, 226, 130, 172, 240, 159, 152, 128]])"},
      {R"(Array.from(new TextEncoder().encode("\ud800")))", R"([239, 191, 189])"},
      {R"(new TextEncoder().encode().length)", R"(0)"},
  };
  // Each expression runs through W.run, whose indirect eval evaluates it as global code; ASSERT
  // stops at the first case the host call reports as failed.
  for (const Case& c : cases) {
    auto result = call_engine_method(e, "W", "run", {c.expression});
    ASSERT_TRUE(result) << c.expression << "\n" << hooks::failure_text(e);
    EXPECT_EQ(*result, json::parse(c.expected)) << c.expression;
  }
}

TEST(EngineWebGlobals, ScriptUrlMatchesTheUrlModuleOnConformanceData) {
  // WPT_URL_DIR comes from the build; binary mode keeps the file's bytes exactly as stored.
  std::ifstream in(std::string(WPT_URL_DIR) + "/urltestdata.json", std::ios::binary);
  ASSERT_TRUE(in) << WPT_URL_DIR;
  std::stringstream text;
  text << in.rdbuf();

  RecipeEngine e = make_engine();
  // The whole file goes to the script as one string, and the script returns one record per object
  // case, skipping the file's string entries.
  auto results = call_engine_method(e, "W", "conformance", {text.str()});
  ASSERT_TRUE(results) << hooks::failure_text(e);
  // More than 600 records shows that the file was read in full and that the filter kept its object
  // cases.
  ASSERT_GT(results->size(), 600u);
  std::size_t parsed = 0;
  for (const json& r : *results) {
    // Input and base come back from the script after usv, so both sides parse the same text.
    const std::string input = r["input"].get<std::string>();
    std::optional<std::string> base;
    if (r["base"].is_string()) base = r["base"].get<std::string>();
    // base_view points into base, which lives until the end of this loop iteration.
    std::optional<std::string_view> base_view;
    if (base) base_view = *base;
    // codec_parse_url returns JSON text: null when the URL does not parse, otherwise an object
    // that must hold the same ten fields the script collected.
    const json native = json::parse(qv::web::codec_parse_url(input, base_view));
    // A script-side error other than "Invalid URL" arrives as an "unexpected ..." string and so
    // can never equal the native result; a null base prints as "".
    EXPECT_EQ(r["fields"], native) << "input " << json(input).dump() << " base " << json(base ? *base : "").dump();
    if (!native.is_null()) ++parsed;
  }
  // Requiring more than 400 parsed cases stops the test from passing when both sides reject nearly
  // everything and agree only on null.
  EXPECT_GT(parsed, 400u);
}

}  // namespace
