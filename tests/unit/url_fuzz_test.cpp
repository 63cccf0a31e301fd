// Generated and mutated inputs for the URL parser and the form codec, with
// and without bases, invalid UTF-8 included. A fixed seed keeps runs
// reproducible. Checks that parsing terminates without faults and that the
// results keep their invariants.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "web/codecs.hpp"
#include "web/form.hpp"
#include "web/url.hpp"
#include "web/utf8.hpp"

namespace {

using namespace qv::web;

// Builds the mutation pool from hand-written inputs and every "input" of the conformance file. The
// hand-written inputs cover credentials, bracketed hosts, dot segments, custom and opaque schemes
// and relative forms.
std::vector<std::string> seed_inputs() {
  std::vector<std::string> seeds = {
      "https://app.quolvat.kr/track?carrier=KMTC&bl=ABC123#r",
      "http://user:pa%20ss@[::ffff:1.2.3.4]:8080/a/../b/./c?x=1&y=%zz",
      "file:///C:/dir/../x",
      "quolvat-update://localhost/",
      "blob:https://a.example/uuid",
      "data:text/plain,hello world#x",
      "sc://h/%2e%2E/x",
      "http://0x7f.0.0.1/",
      "https://xn--bcher-kva.de/\xC3\xA9",
      "//host/path",
      "?q=1",
      "#frag",
      "../../up",
  };
  // Binary mode hands the file's bytes to the JSON parser unchanged; WPT_URL_DIR is supplied by
  // the build.
  std::ifstream in(std::string(WPT_URL_DIR) + "/urltestdata.json", std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    // Only object elements of the top-level array contribute; other elements are skipped.
    for (const auto& c : nlohmann::json::parse(ss.str()))
      if (c.is_object()) seeds.push_back(c["input"].get<std::string>());
  } else {
    // A missing file records a non-fatal failure and the hand-written seeds are still returned, so
    // the fuzz loop runs on them alone.
    ADD_FAILURE() << "missing conformance data in " << WPT_URL_DIR;
  }
  return seeds;
}

// Every choice in this class goes through below() on one engine, so a given seed replays exactly
// the same sequence of edits and generated URLs.
class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  // Uniform in [0, n-1]; for n of zero it returns 0 rather than build a distribution whose upper
  // bound lies below its lower one.
  std::size_t below(std::size_t n) { return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_) : 0; }

  // Half the draws pick from kChars, a quarter take any byte and a quarter take a byte in
  // 0x80..0xFF.
  char interesting_byte() {
    static const std::string kChars =
        "/\\:@?#%[].  \t\n.0123456789abcdefxX-+=&;|^<>`{}\"'~!*$,";
    switch (below(4)) {
      case 0:
        return static_cast<char>(below(256));  // any byte, invalid UTF-8 included
      case 1:
        return static_cast<char>(0x80 + below(0x80));
      default:
        return kChars[below(kChars.size())];
    }
  }

  // Applies one to four random edits to its own copy of s. Positions are drawn from [0, size], so
  // inserts may also land at the very end.
  std::string mutate(std::string s, const std::vector<std::string>& pool) {
    const std::size_t rounds = 1 + below(4);
    for (std::size_t r = 0; r < rounds; ++r) {
      switch (below(7)) {
        case 0:
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(below(s.size() + 1)), interesting_byte());
          break;
        case 1:
          // erase clamps the count to what remains, so a start near the end removes fewer than the
          // drawn 1 to 3 bytes.
          if (!s.empty()) s.erase(below(s.size()), 1 + below(3));
          break;
        case 2:
          if (!s.empty()) s[below(s.size())] = interesting_byte();
          break;
        case 3: {  // splice in part of another input
          const std::string& o = pool[below(pool.size())];
          // at may equal o.size(), and substr then yields an empty string rather than throwing;
          // the spliced length is 0 to 15 bytes.
          const std::size_t at = below(o.size() + 1);
          s.insert(below(s.size() + 1), o.substr(at, below(16)));
          break;
        }
        case 4: {  // duplicate a slice
          if (s.empty()) break;
          const std::size_t at = below(s.size());
          // Copies 1 to 8 bytes starting at at and inserts them right before, so the slice occurs
          // twice in a row.
          s.insert(at, s.substr(at, 1 + below(8)));
          break;
        }
        case 5: {  // a percent escape, possibly of a UTF-8 lead byte
          static const char* kEsc[] = {"%2e", "%2E", "%00", "%zz", "%", "%C3", "%A9", "%ef%bf%bd", "%5C", "%3A"};
          s.insert(below(s.size() + 1), kEsc[below(std::size(kEsc))]);
          break;
        }
        // Draw 6 lands here: dot segments, doubled slashes and backslashes, brackets, drive
        // letters, hex and punycode prefixes and multi-byte sequences.
        default: {
          static const char* kTokens[] = {"..", "./", "/..", "//", "\\\\", "[", "]", "::", "@", "C:", "C|",
                                          "0x", "xn--", "\xE2\x80\x8D", "\xEF\xBC\x8E", "\xE3\x80\x82", "ß"};
          s.insert(below(s.size() + 1), kTokens[below(std::size(kTokens))]);
          break;
        }
      }
    }
    return s;
  }

  std::string generate() {
    static const char* kSchemes[] = {"http", "https", "file", "ws", "ftp", "quolvat-offline", "sc", "data", "blob", ""};
    // The literal is split after \xBC because a \x escape swallows every following hex digit and
    // would otherwise absorb the 'c'.
    static const char* kHosts[] = {"app.quolvat.kr", "127.1", "[::1]", "0x10.0300.5", "b\xC3\xBC" "cher.de",
                                   "", "h%41st", "a..b", "1.2.3.4.", "[1:2::3:4.5.6.7]"};
    // The empty scheme gets no colon, which yields scheme-relative or path-only inputs.
    std::string s = kSchemes[below(std::size(kSchemes))];
    if (!s.empty()) s += ':';
    if (below(4)) s += below(3) ? "//" : "/";
    if (!below(4)) s += "u:p@";
    s += kHosts[below(std::size(kHosts))];
    // Ports run up to 69999, past 65535, so out-of-range ports are produced too.
    if (!below(3)) s += ":" + std::to_string(below(70000));
    // Zero to four segments, each 1 to 3 copies of one character from "a.%~", which gives dot
    // segments and bare percent signs.
    for (std::size_t i = below(5); i > 0; --i) s += "/" + std::string(1 + below(3), "a.%~"[below(4)]);
    if (below(2)) s += "?k=v&x=" + std::string(1, interesting_byte());
    if (below(3) == 0) s += "#f";
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

// Accepts only bytes 0x20 to 0x7E; DEL and every control byte make the text unserialised.
bool is_serialised_url_text(std::string_view href) {
  for (char ch : href) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F) return false;  // everything outside ASCII is escaped or punycoded
  }
  return true;
}

// Checks the invariants of one parse; returns whether it parsed.
bool check(const std::string& input, const Url* base) {
  // A failed parse is not an error here; returning false lets the caller count how many inputs
  // parsed.
  const auto url = parse_url(input, base);
  if (!url) return false;
  const std::string_view href = url->href();
  EXPECT_TRUE(is_serialised_url_text(href)) << input;
  // A serialisation is a fixed point, with or without the base it came from.
  const auto again = parse_url(href);
  EXPECT_TRUE(again && again->href() == href) << "input: " << input << " href: " << href;
  if (again) {
    EXPECT_EQ(again->origin(), url->origin()) << input;
  }
  // The components are pieces of href, in order.
  EXPECT_EQ(href.substr(0, url->protocol().size()), url->protocol());
  EXPECT_NE(href.find(url->pathname()), std::string_view::npos);
  // An absent fragment gives an empty hash, which every string ends with.
  EXPECT_TRUE(href.ends_with(url->hash())) << input;
  if (!url->search().empty()) {
    EXPECT_NE(href.find(url->search()), std::string_view::npos);
  }
  // The codec answers valid JSON with the same href.
  const std::string text = codec_parse_url(input, base ? std::optional<std::string_view>(base->href()) : std::nullopt);
  // With exceptions off, invalid JSON comes back as a discarded value instead of throwing, and the
  // next line reports it.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << text;
  if (doc.is_object()) {
    // Only an object reply is compared with href.
    EXPECT_EQ(doc["href"], std::string(href));
  }
  // The form pairs of the query survive serialisation.
  if (const auto q = url->query()) {
    const FormPairs pairs = parse_form(*q);
    EXPECT_EQ(parse_form(serialize_form(pairs)), pairs) << input;
  }
  return true;
}

TEST(UrlFuzz, MutatedAndGeneratedInputs) {
  const std::vector<std::string> pool = seed_inputs();
  // The bases differ in kind: a special scheme with query and fragment, a file URL, an opaque path
  // and a non-special hierarchical URL. nullptr in the array means no base.
  const auto base_http = parse_url("https://app.quolvat.kr/orders/list?page=2#top");
  const auto base_file = parse_url("file:///C:/Users/x/a.txt");
  const auto base_opaque = parse_url("about:blank");
  const auto base_other = parse_url("sc://h/a/b");
  ASSERT_TRUE(base_http && base_file && base_opaque && base_other);
  const Url* bases[] = {nullptr, &*base_http, &*base_file, &*base_opaque, &*base_other};

  // A fixed seed makes each run draw the same 20000 inputs and bases.
  Mutator m(0x3E7E5EEDull);
  int parsed = 0, total = 0;
  for (int i = 0; i < 20000; ++i) {
    // Every fourth iteration (i % 4 == 3) builds a URL from parts; the other iterations mutate a
    // randomly chosen pool entry.
    const std::string input = i % 4 == 3 ? m.generate() : m.mutate(pool[m.below(pool.size())], pool);
    const Url* base = bases[m.below(std::size(bases))];
    parsed += check(input, base);
    ++total;
    // The form codec and the UTF-8 helpers take the same bytes.
    const std::string decoded = utf8_decode_lossy(input);
    EXPECT_TRUE(is_valid_utf8(decoded));
    EXPECT_EQ(count_code_points(input), count_code_points(decoded));
    const auto doc = nlohmann::json::parse(codec_parse_form(input), nullptr, false);
    EXPECT_TRUE(doc.is_array());
    if (::testing::Test::HasFailure()) break;  // one reported input is enough
  }
  std::printf("url fuzz: %d inputs, %d parsed\n", total, parsed);
  // More than a fifth must parse, e.g. over 4000 of 20000, so inputs that only fail early cannot
  // make up the whole run.
  EXPECT_GT(parsed, total / 5);
}

TEST(UrlFuzz, LargeInputsStayLinear) {
  // Deep dot segments, many labels and long escapes finish promptly.
  std::string dots = "https://h/";
  // Each "a/" is followed by a "../" that pops it, so 25000 pairs collapse to the root path.
  for (int i = 0; i < 50000; ++i) dots += i % 2 ? "../" : "a/";
  ASSERT_TRUE(parse_url(dots));
  EXPECT_EQ(parse_url(dots)->pathname(), "/");

  std::string labels = "https://";
  // Twenty thousand labels, each made of one non-ASCII two-byte sequence.
  for (int i = 0; i < 20000; ++i) labels += "\xC3\xA9.";
  labels += "com/";
  EXPECT_TRUE(parse_url(labels));

  std::string escapes = "https://h/?";
  for (int i = 0; i < 100000; ++i) escapes += "\xFF%";
  const auto u = parse_url(escapes);
  ASSERT_TRUE(u);
  // One character for '?' plus 10 per repeat: the invalid byte becomes the 9 characters
  // "%EF%BF%BD" and the lone '%' stays as 1.
  EXPECT_EQ(u->search().size(), 1 + 100000 * 10u);

  std::string form;
  for (int i = 0; i < 100000; ++i) form += "a=%FF&";
  // Each "a=%FF&" is one pair and the trailing '&' adds none, giving exactly 100000.
  EXPECT_EQ(parse_form(form).size(), 100000u);
}

}  // namespace
