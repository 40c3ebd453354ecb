// libFuzzer target for request path resolution and security header
// composition. Input: PATH, then optionally NUL POLICY, then optionally NUL
// PAGE (served as "/fuzz.html").
//
//   clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//     fuzz/assets_fuzz.cpp src/shell/assets.cpp $(pkg-config --cflags --libs libbrotlienc libbrotlidec) \
//     -o build/assets_fuzz && build/assets_fuzz fuzz/corpus/assets

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>

#include "shell/assets.hpp"

using namespace morvo::shell;

namespace {

// Quality 1 keeps the cost per input low. The buffer starts at the encoder's worst-case bound plus
// a margin, size is updated to the actual length and the vector is trimmed to it. A failed
// compression aborts, which the fuzzer reports as a crash.
std::vector<std::uint8_t> compress(std::string_view text) {
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
    std::vector<std::uint8_t> out(size);
    if (!BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                               reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()))
        std::abort();
    out.resize(size);
    return out;
}

// Accepts only shortest-form Unicode scalar values. The lead byte gives a length of 1 to 4, each
// following byte must be 10xxxxxx, and the decoded value must reach the minimum for its length,
// stay at or below U+10FFFF and avoid the surrogates. Example: C0 80 decodes to 0, which is below
// min[2] = 0x80, so it is rejected as overlong.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        std::uint32_t cp = n == 1 ? b : n == 2 ? b & 0x1f : n == 3 ? b & 0x0f : b & 0x07;
        for (std::size_t k = 1; k < n; ++k) {
            const unsigned char c = static_cast<unsigned char>(s[i + k]);
            if ((c >> 6) != 2) return false;
            cp = cp << 6 | (c & 0x3f);
        }
        static constexpr std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += n;
    }
    return true;
}

struct Rows {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> data;
    void add(std::string key, std::string_view text) { data.emplace_back(std::move(key), compress(text)); }
};

// The rows are compressed once per process and copied for each input, so the compression cost is
// not paid on every run.
const Rows& base_rows() {
    static const Rows rows = [] {
        Rows r;
        r.add("/index.html", "<style nonce=\"__MORVO_STYLE_NONCE__\"></style>");
        r.add("/walk.html", "__MORVO_SCRIPT_NONCE__ __MORVO_STYLE_NONCE____MORVO_STYLE_NONCE__");
        r.add("/sprites.js", "x\r\n");
        r.add("/sprites/morvo.txt", "# idle_a\r\n");
        r.add("/docs/index.html", "");
        auto broken = compress("<p>broken</p>");
        // Halving the compressed stream leaves the table with one asset that cannot be
        // decompressed.
        broken.resize(broken.size() / 2);
        r.data.emplace_back("/broken.html", broken);
        return r;
    }();
    return rows;
}

constexpr HashSource kHashes[] = {{HashKind::Script, "'sha256-a='"}, {HashKind::Style, "'sha256-b='"}};

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

// Splits the input at its first two NULs. With none, the whole input is the path and the default
// policy is used. With one, the rest is the policy. With two, the remainder, which may itself
// contain NULs, is the page. Example: "a\0b\0c" gives path "a", policy "b" and page "c".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut1 = input.find('\0');
    const std::string_view path = input.substr(0, cut1);
    std::string_view policy = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";
    std::string_view page;
    bool has_page = false;
    if (cut1 != std::string_view::npos) {
        const std::string_view rest = input.substr(cut1 + 1);
        const std::size_t cut2 = rest.find('\0');
        policy = rest.substr(0, cut2);
        if (cut2 != std::string_view::npos) {
            page = rest.substr(cut2 + 1);
            has_page = true;
        }
    }

    // decode_path must give valid UTF-8 for any path bytes.
    check(valid_utf8(decode_path(path)));

    // The copy lets the page row be appended without touching the shared rows. AssetRow holds
    // pointers into owned, so owned must outlive table.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> owned = base_rows().data;
    if (has_page) owned.emplace_back("/fuzz.html", compress(page));
    std::vector<AssetRow> rows;
    for (const auto& [key, bytes] : owned) rows.push_back({key, bytes.data(), bytes.size()});
    const AssetTable table(rows, kHashes, {});

    std::vector<std::uint64_t> made;
    std::uint64_t next = 9'000'000'000'000'000'000ull;
    // Every nonce handed out is recorded, so the checks below can require each one to appear in
    // the policy.
    const auto nonce = [&]() {
        made.push_back(next);
        return next++;
    };
    const auto response = serve(table, path, policy, nonce);
    check(response.has_value());  // "/index.html" always answers

    // The served key must be one of the keys the path can resolve to.
    const auto keys = candidate_keys(path);
    bool listed = false;
    for (const auto& k : keys) listed = listed || k == response->key;
    check(listed);

    if (!response->key.ends_with(".html")) {
        // A response that is not HTML must not draw a nonce or carry a policy.
        check(made.empty() && response->csp.empty());
        return 0;
    }
    const std::string body(response->body.begin(), response->body.end());
    // Every placeholder in the body must have been replaced.
    check(body.find(kStyleNoncePlaceholder) == std::string::npos);
    check(body.find(kScriptNoncePlaceholder) == std::string::npos);
    for (std::uint64_t n : made) check(response->csp.find("'nonce-" + std::to_string(n) + "'") != std::string::npos);
    // Both directives get sources here (the table has a hash of each kind).
    std::string lower = response->csp;
    // ASCII lowercasing makes the directive names match in any case.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    check(lower.find("script-src") != std::string::npos);
    check(lower.find("style-src") != std::string::npos);
    // The policy must have no empty directive between separators, no trailing separator and no
    // leading space.
    check(response->csp.find("; ;") == std::string::npos);
    check(!response->csp.ends_with("; ") && !response->csp.starts_with(" "));
    return 0;
}
