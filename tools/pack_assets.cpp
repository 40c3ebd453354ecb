// Build-time packer: turns the page folder, a text file or the character file
// into generated C++ that the program compiles in.
//
//   pack_assets pages DIR OUT.cpp               the page asset table
//   pack_assets text FILE OUT.cpp NAME           a std::string_view NAME with FILE's bytes
//   pack_assets icon CHARFILE SPRITES OUT.cpp   the 32 x 32 RGBA window icon from idle_a,
//                                               in the colours of the PALETTE in SPRITES
//
// Every output is written only when its content changed, so an unchanged
// input does not make the build recompile what depends on it.

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>

namespace fs = std::filesystem;

namespace {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("cannot open " + path.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Failure("cannot read " + path.string());
    return bytes;
}

/// Writes through a temporary file and a rename, and not at all when the file
/// already holds exactly these bytes (its timestamp then stays as it was).
void write_if_changed(const fs::path& path, const std::string& bytes) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
        try {
            if (read_file(path) == bytes) return;
        } catch (const Failure&) {
            // unreadable: overwrite it
        }
    }
    fs::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw Failure("cannot create " + tmp.string());
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) throw Failure("cannot write " + tmp.string());
    }
    fs::rename(tmp, path, ec);
    if (ec) throw Failure("cannot rename " + tmp.string() + ": " + ec.message());
}

/// A C++ string literal for arbitrary bytes. Octal escapes take at most three
/// digits, so unlike hex escapes they never swallow the character after them.
std::string cpp_literal(std::string_view bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c >= 0x20 && c < 0x7f && c != '?') {  // '?' would risk a trigraph in older modes
            out += static_cast<char>(c);
        } else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    out += '"';
    return out;
}

/// Source text of a string literal split after each LF, so the generated
/// file stays readable and its lines short.
std::string cpp_literal_lines(std::string_view bytes, std::string_view indent) {
    if (bytes.empty()) return std::string(indent) + "\"\"";
    std::string out;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        end = end == std::string_view::npos ? bytes.size() : end + 1;
        end = std::min(end, start + 120);
        if (!out.empty()) out += '\n';
        out += indent;
        out += cpp_literal(bytes.substr(start, end - start));
        start = end;
    }
    return out;
}

std::string byte_array_body(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    out.reserve(bytes.size() * 5 + bytes.size() / 4);
    char buf[8];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0) out += "\n    ";
        std::snprintf(buf, sizeof buf, "%u,", static_cast<unsigned>(bytes[i]));
        out += buf;
    }
    out += '\n';
    return out;
}

std::vector<std::uint8_t> brotli_compress(const std::string& input) {
    std::size_t size = std::max<std::size_t>(BrotliEncoderMaxCompressedSize(input.size()), 64);
    std::vector<std::uint8_t> out(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                               reinterpret_cast<const std::uint8_t*>(input.data()), &size, out.data()))
        throw Failure("brotli compression failed");
    out.resize(size);
    return out;
}

/// A row that would not decode back to its file is a build failure, not a
/// page that silently falls back at run time.
void check_round_trip(const std::vector<std::uint8_t>& compressed, const std::string& original, const std::string& key) {
    std::string back(original.size(), '\0');
    std::size_t size = back.size();
    auto* out = reinterpret_cast<std::uint8_t*>(back.data());
    std::uint8_t scratch;
    if (BrotliDecoderDecompress(compressed.size(), compressed.data(), &size, back.empty() ? &scratch : out) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != original.size() || back != original)
        throw Failure("brotli round trip failed for " + key);
}

std::string to_lf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

/// "'sha256-" + Base64 of the SHA-256 of the script's text with CR LF as LF + "'".
std::string script_hash_source(std::string_view script) {
    const std::string text = to_lf(script);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr))
        throw Failure("sha-256 failed");
    unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(length));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// --- pages -------------------------------------------------------------------------

struct PageFile {
    std::string key;
    fs::path path;
};

std::string pack_pages(const fs::path& dir) {
    if (!fs::is_directory(dir)) throw Failure(dir.string() + " is not a directory");
    std::vector<PageFile> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        files.push_back({"/" + fs::relative(entry.path(), dir).generic_string(), entry.path()});
    }
    // Byte order of the keys, whatever the locale or the file system's order.
    std::sort(files.begin(), files.end(), [](const PageFile& a, const PageFile& b) { return a.key < b.key; });

    std::vector<std::string> scripts;  // hash sources, top-level .js in file-name order
    std::vector<std::string> pages;    // keys of the top-level .html files
    std::string rows_src;
    std::string table_src;
    std::size_t index = 0;
    for (const PageFile& f : files) {
        const std::string content = read_file(f.path);
        const std::vector<std::uint8_t> compressed = brotli_compress(content);
        check_round_trip(compressed, content, f.key);
        const bool top_level = f.key.find('/', 1) == std::string::npos;
        const std::string_view key = f.key;
        if (top_level && key.size() > 3 && key.ends_with(".js")) scripts.push_back(script_hash_source(content));
        if (top_level && key.size() > 5 && key.ends_with(".html")) pages.push_back(f.key);
        rows_src += "// row " + std::to_string(index) + ": " + std::to_string(content.size()) + " bytes, " +
                    std::to_string(compressed.size()) + " compressed\n";
        rows_src += "constexpr std::uint8_t kRow" + std::to_string(index) + "[] = {" + byte_array_body(compressed) +
                    "};\n\n";
        table_src += "    {" + cpp_literal(f.key) + ", kRow" + std::to_string(index) + ", sizeof kRow" +
                     std::to_string(index) + "},\n";
        ++index;
    }

    std::ostringstream out;
    out << "// Generated by pack_assets from the page folder; do not edit.\n"
           "#include <cstdint>\n#include <span>\n\n#include \"shell/assets.hpp\"\n\n"
           "namespace morvo::shell {\nnamespace {\n\n";
    out << rows_src;
    if (!files.empty()) out << "constexpr AssetRow kRows[] = {\n" << table_src << "};\n\n";
    if (!scripts.empty()) {
        out << "constexpr HashSource kHashes[] = {\n";
        for (const std::string& s : scripts) out << "    {HashKind::Script, " << cpp_literal(s) << "},\n";
        out << "};\n\n";
    }
    if (!pages.empty()) {
        out << "constexpr PageHashes kPageHashes[] = {\n";
        for (const std::string& p : pages) out << "    {" << cpp_literal(p) << ", {}},\n";
        out << "};\n\n";
    }
    out << "constexpr AssetTable kTable{" << (files.empty() ? "{}" : "kRows") << ", "
        << (scripts.empty() ? "{}" : "kHashes") << ", " << (pages.empty() ? "{}" : "kPageHashes") << "};\n\n";
    out << "}  // namespace\n\nconst AssetTable& page_assets() { return kTable; }\n\n}  // namespace morvo::shell\n";
    return out.str();
}

// --- text --------------------------------------------------------------------------

std::string pack_text(const fs::path& file, std::string_view qualified) {
    const std::size_t cut = qualified.rfind("::");
    const std::string_view ns = cut == std::string_view::npos ? std::string_view{} : qualified.substr(0, cut);
    const std::string_view name = cut == std::string_view::npos ? qualified : qualified.substr(cut + 2);
    auto is_ident = [](std::string_view s, bool allow_colons) {
        if (s.empty()) return false;
        for (char c : s)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (allow_colons && c == ':'))) return false;
        return !std::isdigit(static_cast<unsigned char>(s[0]));
    };
    if (!is_ident(name, false) || (!ns.empty() && !is_ident(ns, true)))
        throw Failure("not a qualified C++ name: " + std::string(qualified));

    const std::string bytes = read_file(file);
    std::ostringstream out;
    out << "// Generated by pack_assets from " << file.filename().string() << "; do not edit.\n"
        << "#include <string_view>\n\n";
    if (!ns.empty()) out << "namespace " << ns << " {\n\n";
    out << "namespace {\nconstexpr char kText[] =\n" << cpp_literal_lines(bytes, "    ") << ";\n}  // namespace\n\n";
    out << "extern const std::string_view " << name << ";\n";
    out << "const std::string_view " << name << "{kText, sizeof kText - 1};\n";
    if (!ns.empty()) out << "\n}  // namespace " << ns << "\n";
    return out.str();
}

// --- icon --------------------------------------------------------------------------

constexpr int kIconSide = 32;

/// The frames of a character file, read the way the sprite library reads them.
std::map<std::string, std::vector<std::string>> parse_frames(std::string_view text) {
    std::map<std::string, std::vector<std::string>> frames;
    std::optional<std::string> open;
    std::vector<std::string> rows;
    auto close = [&] {
        if (open && !rows.empty()) frames[*open] = rows;
        open.reset();
        rows.clear();
    };
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
        start = end + 1;
        if (!line.empty() && line[0] == '#') {
            close();
            std::string_view rest = line.substr(1);
            while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
            const bool heading = !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || c == '_';
            });
            if (heading) open = std::string(rest);
        } else if (std::any_of(line.begin(), line.end(), [&](char c) { return !is_space(c); })) {
            if (open) rows.emplace_back(line);
        }
        if (end == text.size()) break;
    }
    close();
    return frames;
}

using Palette = std::map<char, std::array<std::uint8_t, 3>>;

/// The palette of the sprite library, read from its source so that the pages
/// and the icon never differ: the entries `x: '#rrggbb',` between
/// "const PALETTE = Object.freeze({" and the "});" that closes it.
Palette read_palette(const fs::path& sprites) {
    const std::string text = read_file(sprites);
    constexpr std::string_view kOpen = "const PALETTE = Object.freeze({";
    const std::size_t open = text.find(kOpen);
    const std::size_t close = open == std::string::npos ? open : text.find("});", open);
    if (close == std::string::npos) throw Failure(sprites.string() + " has no PALETTE object");
    Palette palette;
    std::istringstream body(text.substr(open + kOpen.size(), close - open - kOpen.size()));
    for (std::string line; std::getline(body, line);) {
        std::string entry;  // the line without its blanks: "x:'#rrggbb'," or empty
        for (char c : line)
            if (!std::isspace(static_cast<unsigned char>(c))) entry += c;
        if (entry.empty()) continue;
        if (entry.back() == ',') entry.pop_back();
        const bool hex = entry.size() == 11 && std::all_of(entry.begin() + 4, entry.begin() + 10, [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c));
        });
        if (!hex || entry[0] < 'a' || entry[0] > 'z' || entry.compare(1, 3, ":'#") != 0 || entry[10] != '\'')
            throw Failure("not a palette entry of " + sprites.string() + ": " + entry);
        const unsigned long rgb = std::stoul(entry.substr(4, 6), nullptr, 16);
        palette[entry[0]] = {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                             static_cast<std::uint8_t>(rgb)};
    }
    if (palette.empty()) throw Failure(sprites.string() + " has an empty PALETTE");
    return palette;
}

std::vector<std::uint8_t> icon_pixels(const fs::path& charfile, const Palette& palette) {
    const auto frames = parse_frames(read_file(charfile));
    const auto it = frames.find("idle_a");
    if (it == frames.end()) throw Failure(charfile.string() + " has no frame idle_a");
    const auto& rows = it->second;
    if (rows.size() != kIconSide) throw Failure("idle_a does not have 32 rows");
    std::vector<std::uint8_t> rgba;
    rgba.reserve(kIconSide * kIconSide * 4);
    for (std::size_t y = 0; y < rows.size(); ++y) {
        if (rows[y].size() != kIconSide) throw Failure("row " + std::to_string(y) + " of idle_a is not 32 wide");
        for (char c : rows[y]) {
            if (c == '.') {
                rgba.insert(rgba.end(), {0, 0, 0, 0});
                continue;
            }
            const auto colour = palette.find(c);
            if (colour == palette.end()) throw Failure(std::string("idle_a holds a letter outside the palette: ") + c);
            rgba.insert(rgba.end(), {colour->second[0], colour->second[1], colour->second[2], 255});
        }
    }
    return rgba;
}

std::string pack_icon(const fs::path& charfile, const fs::path& sprites) {
    const std::vector<std::uint8_t> rgba = icon_pixels(charfile, read_palette(sprites));
    std::ostringstream out;
    out << "// Generated by pack_assets from the frame idle_a of the character file; do not edit.\n"
           "#include \"config/icon.hpp\"\n\n"
           "namespace morvo::config {\n\nconst unsigned char window_icon[4096] = {"
        << byte_array_body(rgba) << "};\n\n}  // namespace morvo::config\n";
    return out.str();
}

int usage() {
    std::cerr << "usage: pack_assets pages DIR OUT.cpp\n"
                 "       pack_assets text FILE OUT.cpp QUALIFIED_NAME\n"
                 "       pack_assets icon CHARFILE SPRITES OUT.cpp\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 3 && args[0] == "pages") {
            write_if_changed(args[2], pack_pages(args[1]));
        } else if (args.size() == 4 && args[0] == "text") {
            write_if_changed(args[2], pack_text(args[1], args[3]));
        } else if (args.size() == 4 && args[0] == "icon") {
            write_if_changed(args[3], pack_icon(args[1], args[2]));
        } else {
            return usage();
        }
    } catch (const std::exception& e) {
        std::cerr << "pack_assets: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
