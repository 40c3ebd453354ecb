/*
 * Serves the compiled-in, Brotli-compressed page files. serve tries the candidate keys of a
 * request path in order and decodes the first row that decompresses. For an HTML page it swaps
 * each nonce placeholder for a fresh nonce, then builds the Content-Security-Policy from the given
 * policy plus those nonces and the page's hash sources. Nothing is cached, so every request
 * decompresses its row and draws its nonces anew.
 */
#include "shell/assets.hpp"

#include "utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>

#include <brotli/decode.h>
#include <sys/random.h>

namespace morvo::shell {

namespace {

/// Decodes exactly one complete stream; truncated input, bytes after the
/// stream's end and corrupt data all count as undecodable.
std::optional<std::vector<std::uint8_t>> brotli_decode(const std::uint8_t* data, std::size_t size) {
    // Each call gets a decoder of its own, so get touches no shared state.
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::vector<std::uint8_t> out;
    std::uint8_t chunk[16384];
    const std::uint8_t* next_in = data;
    // A null data pointer counts as no input, so decoding ends in a needs-more-input result and
    // yields nullopt.
    std::size_t avail_in = data ? size : 0;
    BrotliDecoderResult result;
    do {
        std::uint8_t* next_out = chunk;
        std::size_t avail_out = sizeof chunk;
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // Output is drained in 16 KiB chunks; the loop repeats only while the decoder says its
        // chunk was full, so a truncated stream stops instead of spinning.
        out.insert(out.end(), chunk, next_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    // Success with input left over means bytes followed the stream's end, which also counts as
    // undecodable.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

bool ends_with(std::string_view s, std::string_view tail) { return s.size() >= tail.size() && s.ends_with(tail); }

// -1 marks a non-hex byte, which makes decode_path copy a malformed escape literally.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

/// Well-formed UTF-8 is copied; each maximal ill-formed subpart becomes one
/// U+FFFD, the replacement practice browsers follow.
std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        // The loop advances by seq.length for valid and invalid sequences alike, so it only ends
        // if each step covers at least one byte.
        const auto seq = utf8::next(reinterpret_cast<const unsigned char*>(in.data()) + i, in.size() - i);
        if (seq.valid) {
            out.append(in.substr(i, seq.length));
        } else {
            out += kReplacement;
        }
        i += seq.length;
    }
    return out;
}

std::string decimal(std::uint64_t n) { return std::to_string(n); }

bool is_policy_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Case folding covers ASCII A..Z only, which is enough for directive names; other bytes compare as
// they are.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

std::vector<Directive> parse_policy(std::string_view policy) {
    std::vector<Directive> directives;
    std::size_t start = 0;
    // The <= lets a policy ending in ";" visit its empty last segment; the break below stops the
    // loop after the final segment.
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string_view text = policy.substr(start, end - start);
        start = end + 1;
        // Runs of white space separate tokens; an empty directive (";;", a
        // trailing ";") is dropped rather than written as a bare "; ".
        std::vector<std::string> tokens;
        std::size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && is_policy_space(text[i])) ++i;
            std::size_t j = i;
            while (j < text.size() && !is_policy_space(text[j])) ++j;
            if (j > i) tokens.emplace_back(text.substr(i, j - i));
            i = j;
        }
        if (!tokens.empty()) {
            // The first token is the name and the rest are its sources: the text "  script-src
            // 'self'  x" gives script-src with sources 'self' and x.
            Directive d{std::move(tokens.front()), {}};
            d.sources.assign(std::make_move_iterator(tokens.begin() + 1), std::make_move_iterator(tokens.end()));
            directives.push_back(std::move(d));
        }
        if (end == policy.size()) break;
    }
    return directives;
}

void extend(std::vector<Directive>& directives, std::string_view name, std::span<const std::uint64_t> nonces,
            std::span<const HashSource> hashes, HashKind kind) {
    // Without a nonce or a hash of this kind the directive is left as it is, or not created at
    // all.
    const bool any_hash = std::any_of(hashes.begin(), hashes.end(), [&](const HashSource& h) { return h.kind == kind; });
    if (nonces.empty() && !any_hash) return;
    Directive* d = nullptr;
    for (Directive& candidate : directives)
        if (iequals(candidate.name, name)) {
            d = &candidate;  // the first one is the one a browser enforces
            break;
        }
    if (!d) d = &directives.emplace_back(Directive{std::string(name), {}});
    // 'self' is added at most once; the check is an exact, case-sensitive match on the token.
    if (std::find(d->sources.begin(), d->sources.end(), "'self'") == d->sources.end()) d->sources.emplace_back("'self'");
    for (std::uint64_t n : nonces) d->sources.push_back("'nonce-" + decimal(n) + "'");
    for (const HashSource& h : hashes)
        if (h.kind == kind) d->sources.emplace_back(h.source);
}

}  // namespace

// --- the table -------------------------------------------------------------------

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
    // A handful of rows: a scan is as fast as any index and needs no order.
    for (const AssetRow& row : rows_)
        if (row.key == key) return brotli_decode(row.data, row.size);
    return std::nullopt;
}

// Global sources come first, followed only by the first matching page entry; with no entry for the
// key the global list is returned alone.
std::vector<HashSource> AssetTable::script_hashes(std::string_view key) const {
    std::vector<HashSource> out(hashes_.begin(), hashes_.end());
    for (const PageHashes& page : page_hashes_)
        if (page.key == key) {
            out.insert(out.end(), page.sources.begin(), page.sources.end());
            break;
        }
    return out;
}

std::uint64_t random_nonce() {
    std::uint64_t value = 0;
    auto* p = reinterpret_cast<unsigned char*>(&value);
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked, so the loop fills the rest; an interrupted call
    // is retried and any other error throws.
    while (got < sizeof value) {
        const ssize_t n = getrandom(p + got, sizeof value - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    return value;
}

// --- resolution ------------------------------------------------------------------

std::string decode_path(std::string_view raw_path) {
    // Only one trailing slash goes, so "a//" becomes "a/". Decoding runs before candidate_keys
    // adds suffixes, so an encoded slash acts as a separator.
    if (!raw_path.empty() && raw_path.back() == '/') raw_path.remove_suffix(1);
    std::string bytes;
    bytes.reserve(raw_path.size());
    for (std::size_t i = 0; i < raw_path.size(); ++i) {
        // The i + 2 < size test checks that both digits exist: a trailing "%4" or a "%zz" is
        // copied literally, while "%41" becomes "A".
        if (raw_path[i] == '%' && i + 2 < raw_path.size() && hex_value(raw_path[i + 1]) >= 0 &&
            hex_value(raw_path[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(raw_path[i + 1]) * 16 + hex_value(raw_path[i + 2]));
            i += 2;
        } else {
            bytes += raw_path[i];  // a "%" not followed by two hex digits stays as it is
        }
    }
    return utf8_lossy(bytes);
}

std::vector<std::string> candidate_keys(std::string_view raw_path) {
    std::string path = decode_path(raw_path);
    // An empty decoded path (request "" or "/") means index.html; otherwise one leading slash is
    // dropped, so "/docs" and "docs" give the same keys.
    if (path.empty())
        path = "index.html";
    else if (path.front() == '/')
        path.erase(0, 1);
    // "docs/" gives /docs, /docs.html, /docs/index.html and finally /index.html, the fallback
    // every request ends with.
    return {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
}

std::string_view content_type_for(std::string_view key) {
    if (ends_with(key, ".html")) return "text/html; charset=utf-8";
    if (ends_with(key, ".js")) return "text/javascript; charset=utf-8";
    if (ends_with(key, ".txt") || ends_with(key, ".cpp")) return "text/plain; charset=utf-8";
    if (ends_with(key, ".jsonl")) return "application/jsonl; charset=utf-8";
    if (ends_with(key, ".png")) return "image/png";
    return "application/octet-stream";
}

// --- the security header ---------------------------------------------------------

std::vector<std::uint64_t> replace_placeholders(std::string& text, std::string_view placeholder,
                                                const std::function<std::uint64_t()>& nonce) {
    std::vector<std::uint64_t> made;
    // An empty placeholder would match everywhere without advancing, so it is refused and no nonce
    // is drawn.
    if (placeholder.empty()) return made;
    std::size_t at = text.find(placeholder);
    if (at == std::string::npos) return made;
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    while (at != std::string::npos) {
        out.append(text, from, at - from);
        made.push_back(nonce());
        out += decimal(made.back());
        // Searching resumes after the replaced token, so matches do not overlap: with placeholder
        // "XX", the text "XXX" has only its first pair replaced.
        from = at + placeholder.size();
        at = text.find(placeholder, from);
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
    return made;
}

std::string compose_policy(std::string_view policy, std::span<const std::uint64_t> script_nonces,
                           std::span<const std::uint64_t> style_nonces, std::span<const HashSource> hashes) {
    // Policy "default-src 'none'" with script nonce 42 and no hashes gives "default-src 'none';
    // script-src 'self' 'nonce-42'".
    std::vector<Directive> directives = parse_policy(policy);
    extend(directives, "script-src", script_nonces, hashes, HashKind::Script);
    extend(directives, "style-src", style_nonces, hashes, HashKind::Style);
    std::string out;
    for (const Directive& d : directives) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const std::string& s : d.sources) {
            out += ' ';
            out += s;
        }
    }
    return out;
}

std::optional<Response> serve(const AssetTable& table, std::string_view request_path, std::string_view policy,
                              const std::function<std::uint64_t()>& nonce) {
    // A row whose stream fails to decode is skipped like a missing one, and the next key is tried.
    for (std::string& key : candidate_keys(request_path)) {
        std::optional<std::vector<std::uint8_t>> content = table.get(key);
        if (!content) continue;
        Response response;
        response.content_type = std::string(content_type_for(key));
        if (ends_with(key, ".html")) {
            std::string text(content->begin(), content->end());
            // Script placeholders are replaced before style ones, so the script nonces are drawn
            // first.
            const auto script_nonces = replace_placeholders(text, kScriptNoncePlaceholder, nonce);
            const auto style_nonces = replace_placeholders(text, kStyleNoncePlaceholder, nonce);
            response.csp = compose_policy(policy, script_nonces, style_nonces, table.script_hashes(key));
            response.body.assign(text.begin(), text.end());
        } else {
            // Non-HTML content goes out as decoded, with csp left empty so no header is sent.
            response.body = std::move(*content);
        }
        response.key = std::move(key);
        return response;
    }
    return std::nullopt;
}

}  // namespace morvo::shell
