/*
 * Checks the embedded page-asset table from two sides. A hand-built Fixture of Brotli-compressed
 * rows exercises path resolution, UTF-8 path decoding, nonce placeholders and
 * Content-Security-Policy composition. The second half compares the table packed from the ui
 * folder against the files on disk. Local helpers re-derive expected values independently: sha256
 * and base64 build script hash sources, compress builds rows, and directives splits a header value
 * back into a map so tests compare sources rather than exact strings. counter supplies predictable
 * nonces, while tests that omit it rely on serve's own nonce source.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace morvo::shell;

namespace {

// The base policy every serve call here starts from; it has no script-src, so composed headers
// show whether one gets added.
constexpr std::string_view kPolicy = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

// An independent SHA-256, so the test does not trust the packer's library call.
std::array<std::uint8_t, 32> sha256(std::string_view msg) {
    // Round constants of the SHA-256 algorithm, consumed one per round by the 64-round loop below.
    static constexpr std::uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    // Initial hash state; each 64-byte block adds its round result into it, so the state carries
    // across blocks.
    std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::string m(msg);
    const std::uint64_t bits = static_cast<std::uint64_t>(msg.size()) * 8;
    // Padding is a 0x80 byte, then zeros until the length is 56 mod 64, then the bit length as 8
    // big-endian bytes. For "abc" (24 bits) that gives 3 + 1 + 52 + 8 = 64 bytes, one block.
    m += '\x80';
    while (m.size() % 64 != 56) m += '\0';
    for (int i = 7; i >= 0; --i) m += static_cast<char>(bits >> (i * 8));
    auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    // Each block is read as 16 big-endian words, which the schedule below widens to 64.
    for (std::size_t off = 0; off < m.size(); off += 64) {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = static_cast<std::uint32_t>(static_cast<std::uint8_t>(m[off + 4 * i])) << 24 |
                   static_cast<std::uint32_t>(static_cast<std::uint8_t>(m[off + 4 * i + 1])) << 16 |
                   static_cast<std::uint32_t>(static_cast<std::uint8_t>(m[off + 4 * i + 2])) << 8 |
                   static_cast<std::uint8_t>(m[off + 4 * i + 3]);
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        // The working variables shift one place per round; the additions wrap modulo 2^32 because
        // every value is uint32_t.
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
    }
    std::array<std::uint8_t, 32> out{};
    // Writes h[0]..h[7] out big-endian: byte i is bits 24-8*(i%4) of word i/4.
    for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
    return out;
}

// Padded Base64: every 3 input bytes become 4 characters, and a final group of 1 or 2 bytes ends
// in "==" or "=". A 32-byte digest is 10 full groups plus 2 bytes, so 43 characters and one "=".
std::string base64(std::span<const std::uint8_t> in) {
    static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        const std::uint32_t n = in[i] << 16 | (i + 1 < in.size() ? in[i + 1] << 8 : 0) | (i + 2 < in.size() ? in[i + 2] : 0);
        out += abc[n >> 18 & 63];
        out += abc[n >> 12 & 63];
        out += i + 1 < in.size() ? abc[n >> 6 & 63] : '=';
        out += i + 2 < in.size() ? abc[n & 63] : '=';
    }
    return out;
}

// Builds the hash source the pages are expected to carry. Each \r directly before a \n is dropped,
// so CRLF files hash as LF ("a\r\nb" hashes as "a\nb"), while a lone \r is kept.
std::string hash_source_of_script(std::string text) {
    std::string lf;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lf += text[i];
    return "'sha256-" + base64(sha256(lf)) + "'";
}

std::vector<std::uint8_t> compress(std::string_view text) {
    // size goes in as the buffer's capacity and comes back as the compressed length, which the
    // resize then trims to; quality 5 and the default window are used.
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
    std::vector<std::uint8_t> out(size);
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string read_file(const fs::path& path) {
    // Binary mode keeps CRLF intact for the byte-for-byte comparisons.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// The directives of a header value, by name.
std::map<std::string, std::vector<std::string>> directives(const std::string& csp) {
    std::map<std::string, std::vector<std::string>> out;
    std::size_t start = 0;
    // Splits the value on "; " and then on runs of spaces; the first word names the directive and
    // the rest are its sources. After the last part start becomes size + 2, which ends the loop.
    // An empty value or a trailing "; " yields an empty part, which fails the check, and so does a
    // repeated directive name.
    while (start <= csp.size()) {
        std::size_t end = csp.find("; ", start);
        if (end == std::string::npos) end = csp.size();
        std::vector<std::string> words;
        std::string part = csp.substr(start, end - start), word;
        for (char c : part + ' ') {
            if (c != ' ') {
                word += c;
            } else if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
        }
        EXPECT_FALSE(words.empty()) << csp;
        if (!words.empty()) {
            EXPECT_FALSE(out.count(words[0])) << "directive twice: " << csp;
            out[words[0]] = std::vector<std::string>(words.begin() + 1, words.end());
        }
        start = end + 2;
    }
    return out;
}

/// A small table of the page folder's shape, plus the oddities it must survive.
struct Fixture {
    // Owns the compressed bytes; rows point into these buffers, so the Fixture must outlive any
    // table made from it.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> data;
    std::vector<AssetRow> rows;
    // Global hash sources of mixed kinds; the tests expect the script ones in this order (one,
    // then two) and the style one after the nonce.
    std::vector<HashSource> hashes{{HashKind::Script, "'sha256-one='"},
                                   {HashKind::Style, "'sha256-style='"},
                                   {HashKind::Script, "'sha256-two='"}};
    std::vector<HashSource> walk_only{{HashKind::Script, "'sha256-walk='"}};
    // Per-page extra hashes: index adds none, and walk adds its own script hash after the global
    // ones.
    std::vector<PageHashes> pages{{"/index.html", {}}, {"/walk.html", walk_only}};

    // with_index false leaves out /index.html, the final fallback, so misses become not-found.
    explicit Fixture(bool with_index = true) {
        if (with_index)
            add("/index.html", "<style nonce=\"__MORVO_STYLE_NONCE__\"></style>pet\n");
        add("/walk.html", "<style nonce=\"__MORVO_STYLE_NONCE__\"></style>walk\n");
        // CRLF text, so serving can be checked to keep line endings unchanged.
        add("/sprites.js", "a();\r\nb();\r\n");
        add("/sprites/morvo.txt", "# idle_a\r\n....\r\n");
        add("/fixture.jsonl", "{}\r\n");
        add("/docs/index.html", "docs");
        add("/\xE2\x82\xAC.txt", "euro");
        add("/\xEF\xBF\xBD.txt", "replacement");
        add("/empty.txt", "");
        // A damaged stream cut to its first three bytes, a valid stream followed by one zero byte,
        // and a zero-length row. All three are expected to count as absent, unlike /empty.txt,
        // whose row is a real compressed empty string.
        auto broken = compress("<p>never seen</p>");
        broken[broken.size() / 2] ^= 0x5a;
        data.emplace_back("/broken.html", std::vector<std::uint8_t>(broken.begin(), broken.begin() + 3));
        auto trailing = compress("x");
        trailing.push_back(0);
        data.emplace_back("/trailing.html", trailing);
        data.emplace_back("/nothing.html", std::vector<std::uint8_t>{});
        // Rows are taken only after every entry is in data, each pointing at an owned buffer by
        // address and length.
        for (auto& [key, bytes] : data) rows.push_back({key, bytes.data(), bytes.size()});
    }
    void add(std::string key, std::string_view text) { data.emplace_back(std::move(key), compress(text)); }
    AssetTable table() const { return AssetTable(rows, hashes, pages); }
};

// Returns first, first + 1, and so on, on successive calls; unsigned wrap makes the value after
// 18446744073709551615 equal 0.
std::function<std::uint64_t()> counter(std::uint64_t first) {
    return [n = first]() mutable { return n++; };
}

}  // namespace

// Checks sha256 and base64 against the known digest of "abc" before other tests depend on them.
TEST(AssetsTest, Sha256HelperMatchesKnownVector) {
    EXPECT_EQ(base64(sha256("abc")), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

TEST(AssetsTest, ResolvesRequestPaths) {
    Fixture fx;
    const AssetTable table = fx.table();
    struct Case {
        std::string_view path, key, type;
    } cases[] = {
        {"/", "/index.html", "text/html; charset=utf-8"},
        {"", "/index.html", "text/html; charset=utf-8"},
        {"index.html", "/index.html", "text/html; charset=utf-8"},
        {"/walk", "/walk.html", "text/html; charset=utf-8"},
        {"walk", "/walk.html", "text/html; charset=utf-8"},
        {"/walk/", "/walk.html", "text/html; charset=utf-8"},
        {"/walk//", "/index.html", "text/html; charset=utf-8"},  // only one "/" is removed
        {"/walk.html", "/walk.html", "text/html; charset=utf-8"},
        {"/sprites", "/index.html", "text/html; charset=utf-8"},
        {"/sprites/", "/index.html", "text/html; charset=utf-8"},
        {"/sprites%2Fmorvo.txt", "/sprites/morvo.txt", "text/plain; charset=utf-8"},
        {"/sprites%2fmorvo.txt", "/sprites/morvo.txt", "text/plain; charset=utf-8"},
        {"/sprites.js", "/sprites.js", "text/javascript; charset=utf-8"},
        {"/fixture.jsonl", "/fixture.jsonl", "application/jsonl; charset=utf-8"},
        {"/docs", "/docs/index.html", "text/html; charset=utf-8"},
        {"/%E2%82%AC.txt", "/\xE2\x82\xAC.txt", "text/plain; charset=utf-8"},
        {"/%FF.txt", "/\xEF\xBF\xBD.txt", "text/plain; charset=utf-8"},
        {"/empty.txt", "/empty.txt", "text/plain; charset=utf-8"},
        {"/no/such/file.js", "/index.html", "text/html; charset=utf-8"},
        {"/broken", "/index.html", "text/html; charset=utf-8"},  // undecodable rows count as absent
        {"/broken.html", "/index.html", "text/html; charset=utf-8"},
        {"/trailing.html", "/index.html", "text/html; charset=utf-8"},
        {"/nothing.html", "/index.html", "text/html; charset=utf-8"},
    };
    // Each request goes through serve with a fresh counter. Every miss, and every row that does
    // not decode, falls back to /index.html.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        const auto response = serve(table, c.path, kPolicy, counter(1));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->key, c.key);
        EXPECT_EQ(response->content_type, c.type);
        // The header is present exactly when the resolved key is an HTML page.
        EXPECT_EQ(response->csp.empty(), !c.key.ends_with(".html"));
    }
    // Without a nonce source, serve uses its own. The script body must come back with its CRLFs,
    // and the empty file as an empty body.
    EXPECT_EQ(as_text(serve(table, "/sprites.js", kPolicy)->body), "a();\r\nb();\r\n");
    EXPECT_EQ(as_text(serve(table, "/empty.txt", kPolicy)->body), "");
}

TEST(AssetsTest, NotFoundOnlyWithoutTheFinalFallback) {
    Fixture fx(/*with_index=*/false);
    const AssetTable table = fx.table();
    // With no /index.html a miss yields an empty result, while a direct hit such as /walk still
    // resolves; an entirely empty table finds nothing.
    EXPECT_FALSE(serve(table, "/", kPolicy));
    EXPECT_FALSE(serve(table, "/nothing", kPolicy));
    EXPECT_TRUE(serve(table, "/walk", kPolicy));
    EXPECT_FALSE(serve(AssetTable({}, {}, {}), "/", kPolicy));
}

TEST(AssetsTest, GetRejectsUndecodableRows) {
    Fixture fx;
    const AssetTable table = fx.table();
    // get matches keys exactly and case-sensitively, and refuses every row that fails to decode
    // cleanly.
    for (std::string_view key : {"/broken.html", "/trailing.html", "/nothing.html", "/absent", "/INDEX.HTML"})
        EXPECT_FALSE(table.get(key)) << key;
    // An empty file is a present, empty vector, not an absent one.
    EXPECT_EQ(table.get("/empty.txt"), std::vector<std::uint8_t>{});
}

TEST(AssetsTest, DecodesPathsAsUtf8) {
    struct Case {
        std::string_view raw, decoded;
    } cases[] = {
        {"/a/", "/a"},
        {"/a%2F", "/a/"},  // an encoded "/" is not the trailing one
        {"/%41%62", "/Ab"},
        {"/%4", "/%4"},
        {"/%zz%", "/%zz%"},
        {"/%E2%82%AC", "/\xE2\x82\xAC"},
        {"/%E2%82", "/\xEF\xBF\xBD"},  // one truncated sequence, one replacement
        {"/%E2%82x", "/\xEF\xBF\xBDx"},
        {"/%C0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
        {"/%ED%A0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"/%F4%90%80%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"/%F0%9F%90%95", "/\xF0\x9F\x90\x95"},
        {"/\xFF", "/\xEF\xBF\xBD"},  // raw bytes are read as UTF-8 too
        {"/%00", std::string_view("/\0", 2)},
    };
    // Per these cases, a truncated sequence becomes one replacement, while overlong, surrogate and
    // out-of-range sequences get one replacement per byte. Malformed % escapes stay literal, and
    // %00 decodes to a real NUL.
    for (const Case& c : cases) EXPECT_EQ(decode_path(c.raw), c.decoded) << c.raw;
}

TEST(AssetsTest, ComposesThePageHeader) {
    Fixture fx;
    const AssetTable table = fx.table();
    // Starting the counter at the largest uint64_t checks that the nonce prints all 20 digits,
    // with no overflow or sign.
    const auto pet = serve(table, "/", kPolicy, counter(18446744073709551615ull));
    ASSERT_TRUE(pet);
    EXPECT_EQ(as_text(pet->body), "<style nonce=\"18446744073709551615\"></style>pet\n");
    auto d = directives(pet->csp);
    // The three base directives plus the added script-src.
    EXPECT_EQ(d.size(), 4u);
    EXPECT_EQ(d["default-src"], (std::vector<std::string>{"'self'"}));
    EXPECT_EQ(d["img-src"], (std::vector<std::string>{"'self'", "data:"}));
    // Added style sources follow the policy's own: the nonce first, then the global style hash.
    EXPECT_EQ(d["style-src"], (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-18446744073709551615'",
                                                         "'sha256-style='"}));
    EXPECT_EQ(d["script-src"], (std::vector<std::string>{"'self'", "'sha256-one='", "'sha256-two='"}));

    // The page's own list follows the global one.
    d = directives(serve(table, "/walk", kPolicy, counter(0))->csp);
    EXPECT_EQ(d["script-src"], (std::vector<std::string>{"'self'", "'sha256-one='", "'sha256-two='", "'sha256-walk='"}));
    // Index 2 is the first added style source, right after 'self' and 'unsafe-inline'; counter(0)
    // yields nonce 0.
    EXPECT_EQ(d["style-src"].at(2), "'nonce-0'");
}

TEST(AssetsTest, EveryPlaceholderGetsItsOwnNonceInOrder) {
    // Two adjacent style placeholders, one script placeholder, and a trailing style placeholder
    // missing its last two underscores, which must stay as plain text.
    std::string text = "a__MORVO_STYLE_NONCE____MORVO_STYLE_NONCE__b__MORVO_SCRIPT_NONCE__c__MORVO_STYLE_NONCE";
    // Each call replaces only its own placeholder and returns the nonces it drew, in order. The
    // script pass runs first, so its 7 is already in the text before the style pass writes 1 and
    // 2.
    const auto script = replace_placeholders(text, kScriptNoncePlaceholder, counter(7));
    const auto style = replace_placeholders(text, kStyleNoncePlaceholder, counter(1));
    EXPECT_EQ(text, "a12b7c__MORVO_STYLE_NONCE");
    EXPECT_EQ(script, (std::vector<std::uint64_t>{7}));
    EXPECT_EQ(style, (std::vector<std::uint64_t>{1, 2}));

    const std::vector<HashSource> hashes{{HashKind::Script, "'sha256-s='"}};
    // kPolicy has no script-src, so a new one is made: 'self' first, then the nonces, then the
    // script hashes. The style nonces are appended to the existing style-src.
    EXPECT_EQ(compose_policy(kPolicy, script, style, hashes),
              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline' 'nonce-1' 'nonce-2'; "
              "script-src 'self' 'nonce-7' 'sha256-s='");
}

TEST(AssetsTest, ComposesPoliciesOfOtherShapes) {
    const std::vector<HashSource> none;
    const std::vector<HashSource> style_hash{{HashKind::Style, "'sha256-x='"}};
    const std::vector<std::uint64_t> no_nonce, one{5};
    // Per these cases, 'self' is not added when it is already listed anywhere in the directive.
    // Blank and repeated separators are dropped and spacing is normalised. An existing directive
    // without 'self' gets it ahead of the additions. An empty policy gains only the directive it
    // needs. Directive names match regardless of case and keep their own spelling.
    struct Case {
        std::string_view policy;
        const std::vector<std::uint64_t>& script;
        const std::vector<std::uint64_t>& style;
        const std::vector<HashSource>& hashes;
        std::string_view expected;
    } cases[] = {
        // Nothing to add: no directive is made up.
        {"default-src 'self'", no_nonce, no_nonce, none, "default-src 'self'"},
        {"script-src 'self' https://cdn.example", one, no_nonce, none, "script-src 'self' https://cdn.example 'nonce-5'"},
        {"script-src https://a 'self'", one, no_nonce, none, "script-src https://a 'self' 'nonce-5'"},
        {"  default-src   'none' ;;  style-src 'unsafe-inline';", no_nonce, no_nonce, style_hash,
         "default-src 'none'; style-src 'unsafe-inline' 'self' 'sha256-x='"},
        {"", no_nonce, one, none, "style-src 'self' 'nonce-5'"},
        {"upgrade-insecure-requests; Style-Src 'self'", no_nonce, one, none,
         "upgrade-insecure-requests; Style-Src 'self' 'nonce-5'"},
    };
    for (const Case& c : cases) EXPECT_EQ(compose_policy(c.policy, c.script, c.style, c.hashes), c.expected) << c.policy;
}

TEST(AssetsTest, TwoLoadsGetDifferentNonces) {
    Fixture fx;
    const AssetTable table = fx.table();
    std::set<std::string> seen;
    // Two serves from the real random source must give different nonces. Each is a plain decimal
    // uint64_t of 1 to 20 digits with no leading zero, listed exactly once in style-src.
    for (int load = 0; load < 2; ++load) {
        const auto page = serve(table, "/index.html", kPolicy);  // the real random source
        ASSERT_TRUE(page);
        const std::string body = as_text(page->body);
        const std::string prefix = "<style nonce=\"";
        // rfind at position 0 is a prefix test: the body must start with the style tag.
        ASSERT_EQ(body.rfind(prefix, 0), 0u);
        const std::string n = body.substr(prefix.size(), body.find('"', prefix.size()) - prefix.size());
        ASSERT_FALSE(n.empty());
        EXPECT_LE(n.size(), 20u);
        EXPECT_TRUE(std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }));
        EXPECT_TRUE(n == "0" || n[0] != '0');
        const auto style = directives(page->csp)["style-src"];
        EXPECT_EQ(std::count(style.begin(), style.end(), "'nonce-" + n + "'"), 1);
        seen.insert(n);
    }
    EXPECT_EQ(seen.size(), 2u);
}

// --- the table packed from ui/ ----------------------------------------------------

namespace {

// MORVO_SOURCE_DIR is a compile definition pointing at the source tree, so these tests read the
// live ui folder.
const fs::path kUi = fs::path(MORVO_SOURCE_DIR) / "ui";

// Maps every regular file under ui to the key the table uses: "/" plus the path relative to ui,
// with forward slashes; the map keeps keys sorted.
std::map<std::string, fs::path> ui_files() {
    std::map<std::string, fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(kUi)) {
        if (!entry.is_regular_file()) continue;
        // Appending to "/" rather than writing "/" + relative(...): GCC 12 at
        // -O3 takes the inlined insert-at-front for an overlapping memcpy
        // (a false -Wrestrict).
        std::string key = "/";
        key += fs::relative(entry.path(), kUi).generic_string();
        files[std::move(key)] = entry.path();
    }
    return files;
}

/// Top-level files of ui/ with this extension, in file-name order.
std::vector<std::string> top_level(std::string_view ext) {
    std::vector<std::string> keys;
    for (const auto& [key, path] : ui_files())
        if (key.find('/', 1) == std::string::npos && key.ends_with(ext)) keys.push_back(key);
    return keys;
}

}  // namespace

TEST(PageAssetsTest, HoldsEveryFileOfTheFolderByteForByte) {
    const AssetTable& table = page_assets();
    const auto files = ui_files();
    std::vector<std::string> keys;
    for (const AssetRow& row : table.rows()) keys.emplace_back(row.key);
    std::vector<std::string> expected;
    for (const auto& [key, path] : files) expected.push_back(key);
    // Rows are sorted before comparing, so the table must hold exactly the folder's files, none
    // missing and none extra, whatever its own row order.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, expected);
    for (const auto& [key, path] : files) {
        const auto content = table.get(key);
        ASSERT_TRUE(content) << key;
        // Each decoded row must equal the file on disk byte for byte.
        EXPECT_EQ(as_text(*content), read_file(path)) << key;
    }
}

TEST(PageAssetsTest, ServesScriptsWithTheirCrLf) {
    for (const std::string& key : top_level(".js")) {
        const auto response = serve(page_assets(), key, kPolicy);
        ASSERT_TRUE(response);
        const std::string body = as_text(response->body);
        ASSERT_FALSE(body.empty()) << key;
        EXPECT_TRUE(body.ends_with("\r\n")) << key;
        // Every LF must follow a CR; the i > 0 test covers a body that starts with LF.
        for (std::size_t i = body.find('\n'); i != std::string::npos; i = body.find('\n', i + 1))
            ASSERT_TRUE(i > 0 && body[i - 1] == '\r') << key << " has a bare LF at " << i;
        // Scripts carry no CSP.
        EXPECT_TRUE(response->csp.empty());
    }
}

TEST(PageAssetsTest, PagesCarryTheHashesOfTheTopLevelScripts) {
    // Expected script-src: 'self', then the hash of each top-level script in file-name order,
    // computed from the file on disk with CRLF read as LF.
    std::vector<std::string> hashes{"'self'"};
    for (const std::string& key : top_level(".js")) hashes.push_back(hash_source_of_script(read_file(kUi / key.substr(1))));
    for (const std::string& key : top_level(".html")) {
        SCOPED_TRACE(key);
        // A constant nonce source makes every placeholder 4242, so the served body can be rebuilt
        // from the file.
        const auto response = serve(page_assets(), key, kPolicy, [] { return std::uint64_t{4242}; });
        ASSERT_TRUE(response);
        EXPECT_EQ(response->key, key);
        auto d = directives(response->csp);
        EXPECT_EQ(d["script-src"], hashes);
        EXPECT_EQ(d["default-src"], (std::vector<std::string>{"'self'"}));

        // The body differs from the file only where a placeholder stood.
        std::string raw = read_file(kUi / key.substr(1));
        // Running the same replacement over the file both rebuilds the expected body and counts
        // its style placeholders.
        const std::size_t placeholders = replace_placeholders(raw, kStyleNoncePlaceholder, [] { return 4242u; }).size();
        EXPECT_EQ(as_text(response->body), raw);
        const auto& style = d["style-src"];
        // There is one 'nonce-4242' per placeholder even though the values are equal, and 'self'
        // appears only once.
        EXPECT_EQ(static_cast<std::size_t>(std::count(style.begin(), style.end(), "'nonce-4242'")), placeholders);
        EXPECT_EQ(std::count(style.begin(), style.end(), "'self'"), 1);
    }
}
