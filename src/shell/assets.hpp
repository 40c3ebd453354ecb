// The page asset table and how the shell serves it: request path resolution,
// content types and the per-load security header. Portable: no toolkit here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvo::shell {

/// One page file: its key ("/" + path relative to the page folder) and its
/// content as one complete Brotli stream.
struct AssetRow {
    std::string_view key;
    const std::uint8_t* data;
    std::size_t size;
};

enum class HashKind { Script, Style };

/// A content-security-policy hash source such as "'sha256-…'".
struct HashSource {
    HashKind kind;
    std::string_view source;
};

/// Hash sources that apply to one page only.
struct PageHashes {
    std::string_view key;
    std::span<const HashSource> sources;
};

/// The compiled-in page files and their hash sources. Read-only: every
/// operation may run on any thread at the same time.
class AssetTable {
public:
    constexpr AssetTable(std::span<const AssetRow> rows, std::span<const HashSource> hashes,
                         std::span<const PageHashes> page_hashes)
        : rows_(rows), hashes_(hashes), page_hashes_(page_hashes) {}

    /// The decompressed content of the row with exactly this key, decompressed
    /// anew on every call; nullopt when no row has the key or its stream does
    /// not decode as one complete Brotli stream.
    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

    /// Every row with its still compressed content, in table order.
    std::span<const AssetRow> rows() const { return rows_; }

    /// The global hash sources followed by the page's own, when it has a list.
    std::vector<HashSource> script_hashes(std::string_view key) const;

private:
    std::span<const AssetRow> rows_;
    std::span<const HashSource> hashes_;
    std::span<const PageHashes> page_hashes_;
};

/// The table of the page folder this executable was built with (generated).
const AssetTable& page_assets();

/// Tokens in a page that each load replaces by a fresh nonce of its own.
inline constexpr std::string_view kStyleNoncePlaceholder = "__MORVO_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__MORVO_SCRIPT_NONCE__";

/// A random 64-bit number from the OS's cryptographic source (getrandom).
/// Throws std::system_error when the source cannot be read.
std::uint64_t random_nonce();

/// The path after step one of resolution: one trailing "/" removed, then
/// percent-decoded as UTF-8 with each ill-formed sequence becoming U+FFFD.
std::string decode_path(std::string_view raw_path);

/// The keys a request path is looked up under, in order of preference.
std::vector<std::string> candidate_keys(std::string_view raw_path);

/// Replaces every occurrence of `placeholder` in `text` (left to right, not
/// overlapping) by a nonce of its own; returns the nonces in occurrence order.
std::vector<std::uint64_t> replace_placeholders(std::string& text, std::string_view placeholder,
                                                const std::function<std::uint64_t()>& nonce);

/// The policy with "'self'", the nonce sources and the hash sources added to
/// "script-src" and "style-src" as their nonces and hashes require.
std::string compose_policy(std::string_view policy, std::span<const std::uint64_t> script_nonces,
                           std::span<const std::uint64_t> style_nonces, std::span<const HashSource> hashes);

/// What the asset protocol answers for one request.
struct Response {
    std::string key;  ///< the row that answered
    std::string content_type;
    std::vector<std::uint8_t> body;
    std::string csp;  ///< the Content-Security-Policy value; empty: no header
};

/// The content type sent for a key, by its extension.
std::string_view content_type_for(std::string_view key);

/// Answers a request: resolves the path against the table (falling back to
/// "/index.html"), and for a page replaces its nonce placeholders and composes
/// its security header from `policy`. nullopt: not found.
std::optional<Response> serve(const AssetTable& table, std::string_view request_path, std::string_view policy,
                              const std::function<std::uint64_t()>& nonce = random_nonce);

}  // namespace morvo::shell
