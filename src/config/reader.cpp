// Typed reading of the configuration text. The text is walked once, value by value, so every
// error carries the position where reading stopped. Token decoding (strings, numbers) and the
// messages of syntax errors come from the strict JSON reader: when the walk meets anything that
// is not well-formed JSON it stops and lets the JSON reader describe the first syntax error.
#include "json/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json/value.hpp>
#include <limits>
#include <span>

#include "config/config.hpp"

namespace corvantis::config {

namespace {

constexpr std::size_t kDepthLimit = 127;

// The walk met malformed JSON; the JSON reader reports it.
struct SyntaxFault {};

// A typed error at a byte offset of the text.
struct TypedFault {
    std::string message;
    std::size_t offset;
};

enum class Secrecy { Plain, Secret };

constexpr std::array<std::string_view, 7> kConfigKeys = {"network",      "auth",      "storage", "mcp",
                                                         "backpressure", "endpoints", "tls_dir"};
constexpr std::array<std::string_view, 6> kNetworkKeys = {
    "listen_address", "port", "request_timeout_secs", "tls", "tls_names", "allow"};
constexpr std::array<std::string_view, 3> kAuthKeys = {"ostravane_secret", "vornask_secret", "mcp_secret"};
constexpr std::array<std::string_view, 2> kStorageKeys = {"client", "server"};
constexpr std::array<std::string_view, 6> kStorageTypeKeys = {
    "count",          "buffer_length",          "index_block_records",
    "bucket_records", "columnar_block_records", "idle_timeout"};
constexpr std::array<std::string_view, 8> kMcpKeys = {
    "enabled", "listen_address", "port", "allow_collect", "series_max_cells", "tls", "tls_names", "allow"};
constexpr std::array<std::string_view, 3> kBackpressureKeys = {"handler_channel_size", "actor_channel_size",
                                                               "retry_after_secs"};
constexpr std::array<std::string_view, 7> kEndpointsKeys = {"dump",
                                                            "max_query_limit",
                                                            "series_max_points",
                                                            "series_max_tags",
                                                            "series_inflight",
                                                            "series_max_cells",
                                                            "series_max_calls"};

std::string expected_keys(std::span<const std::string_view> keys) {
    if (keys.size() == 1) return fmt::format("`{}`", keys[0]);
    if (keys.size() == 2) return fmt::format("`{}` or `{}`", keys[0], keys[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", keys[i]);
    }
    return out;
}

// The kind of a value without its content, for messages about secrets.
std::string_view value_kind(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::bool_:
            return "boolean";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
            return "integer";
        case boost::json::kind::double_:
            return "floating point";
        case boost::json::kind::string:
            return "string";
        case boost::json::kind::array:
            return "sequence";
        case boost::json::kind::object:
            return "map";
    }
    return "value";
}

class Walker {
  public:
    explicit Walker(std::string_view text) : text_(text) {}

    Config read_root() {
        Config config;
        skip_ws();
        const char c = peek();
        if (c != '{' && c != '[') throw_invalid_scalar_type("struct Config", Secrecy::Plain);
        read_record("struct Config", kConfigKeys, [&](std::size_t i) { read_config_field(config, i); });
        skip_ws();
        if (pos_ != text_.size()) throw SyntaxFault{};
        return config;
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;

    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    bool at_end() const { return pos_ >= text_.size(); }

    void skip_ws() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    void expect_char(char c) {
        skip_ws();
        if (peek() != c) throw SyntaxFault{};
        ++pos_;
    }

    // Scans one scalar token at the current position and returns its text; brackets are not scalars.
    std::string_view scan_scalar() {
        const std::size_t start = pos_;
        const char c = peek();
        if (c == '"') {
            scan_string();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            scan_number();
        } else if (c == 't' || c == 'f' || c == 'n') {
            const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
            if (text_.substr(pos_, word.size()) != word) throw SyntaxFault{};
            pos_ += word.size();
        } else {
            throw SyntaxFault{};
        }
        return text_.substr(start, pos_ - start);
    }

    void scan_string() {
        ++pos_;
        while (true) {
            if (at_end()) throw SyntaxFault{};
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c < 0x20) throw SyntaxFault{};
            ++pos_;
            if (c == '"') return;
            if (c == '\\') {
                if (at_end()) throw SyntaxFault{};
                ++pos_;
            }
        }
    }

    bool scan_digits() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        return pos_ > start;
    }

    void scan_number() {
        if (peek() == '-') ++pos_;
        if (peek() == '0') {
            ++pos_;
        } else if (!scan_digits()) {
            throw SyntaxFault{};
        }
        if (peek() == '.') {
            ++pos_;
            if (!scan_digits()) throw SyntaxFault{};
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (!scan_digits()) throw SyntaxFault{};
        }
        const char next = peek();
        if ((next >= '0' && next <= '9') || next == '.' || next == 'e' || next == 'E') throw SyntaxFault{};
    }

    // Decodes a scalar token with the JSON reader (unescaping, number classes).
    static boost::json::value decode(std::string_view token) {
        auto value = json::read_value(token);
        if (!value) throw SyntaxFault{};
        return std::move(*value);
    }

    // Reads the value at the current position whole, for an invalid-type message, and throws it.
    [[noreturn]] void throw_invalid_scalar_type(std::string_view expected, Secrecy secrecy) {
        skip_ws();
        const char c = peek();
        if (c == '[' || c == '{') {
            throw TypedFault{
                fmt::format("invalid type: {}, expected {}", c == '[' ? "sequence" : "map", expected), pos_};
        }
        const boost::json::value value = decode(scan_scalar());
        const std::string found =
            secrecy == Secrecy::Secret ? std::string(value_kind(value)) : json::describe_value(value);
        throw TypedFault{fmt::format("invalid type: {}, expected {}", found, expected), pos_};
    }

    bool take_null() {
        skip_ws();
        if (peek() != 'n') return false;
        scan_scalar();
        return true;
    }

    std::optional<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected) {
        if (take_null()) return std::nullopt;
        const char c = peek();
        if (c != '-' && (c < '0' || c > '9')) throw_invalid_scalar_type(expected, Secrecy::Plain);
        const boost::json::value value = decode(scan_scalar());
        if (value.is_uint64() || (value.is_int64() && value.get_int64() >= 0)) {
            const std::uint64_t number =
                value.is_uint64() ? value.get_uint64() : static_cast<std::uint64_t>(value.get_int64());
            if (number > max)
                throw TypedFault{fmt::format("invalid value: integer `{}`, expected {}", number, expected),
                                 pos_};
            return number;
        }
        if (value.is_int64()) {
            throw TypedFault{
                fmt::format("invalid value: integer `{}`, expected {}", value.get_int64(), expected), pos_};
        }
        throw TypedFault{fmt::format("invalid type: {}, expected {}", json::describe_value(value), expected),
                         pos_};
    }

    std::optional<std::uint16_t> read_port() {
        auto value = read_unsigned(std::numeric_limits<std::uint16_t>::max(), "u16");
        if (!value) return std::nullopt;
        return static_cast<std::uint16_t>(*value);
    }

    std::optional<std::uint64_t> read_count() {
        return read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
    }

    std::optional<bool> read_flag() {
        if (take_null()) return std::nullopt;
        const char c = peek();
        if (c != 't' && c != 'f') throw_invalid_scalar_type("a boolean", Secrecy::Plain);
        return scan_scalar() == "true";
    }

    std::string read_string_value(Secrecy secrecy) {
        skip_ws();
        if (peek() != '"') throw_invalid_scalar_type("a string", secrecy);
        boost::json::value value = decode(scan_scalar());
        return std::string(value.get_string());
    }

    std::optional<std::string> read_text(Secrecy secrecy = Secrecy::Plain) {
        if (take_null()) return std::nullopt;
        return read_string_value(secrecy);
    }

    std::optional<TextList> read_list() {
        if (take_null()) return std::nullopt;
        if (peek() != '[') throw_invalid_scalar_type("a sequence", Secrecy::Plain);
        enter();
        ++pos_;
        TextList list;
        skip_ws();
        if (peek() == ']') {
            ++pos_;
            leave();
            return list;
        }
        while (true) {
            list.push_back(read_string_value(Secrecy::Plain));
            skip_ws();
            if (peek() == ']') break;
            expect_char(',');
            skip_ws();
            if (peek() == ']') throw SyntaxFault{};
        }
        ++pos_;
        leave();
        return list;
    }

    void enter() {
        if (++depth_ > kDepthLimit) throw SyntaxFault{};
    }
    void leave() { --depth_; }

    // Skips one well-formed value of any kind.
    void skip_value() {
        skip_ws();
        const char open = peek();
        if (open != '[' && open != '{') {
            scan_scalar();
            return;
        }
        enter();
        ++pos_;
        const char close = open == '[' ? ']' : '}';
        skip_ws();
        if (peek() == close) {
            ++pos_;
            leave();
            return;
        }
        while (true) {
            if (open == '{') {
                skip_ws();
                if (peek() != '"') throw SyntaxFault{};
                scan_string();
                expect_char(':');
            }
            skip_value();
            skip_ws();
            if (peek() == close) break;
            expect_char(',');
        }
        ++pos_;
        leave();
    }

    // The key of an object member, unescaped; the position is left after its closing quote.
    std::string read_key() {
        skip_ws();
        if (peek() != '"') throw SyntaxFault{};
        return std::string(decode(scan_scalar()).get_string());
    }

    // Reads a record written as an object or as a positional array; null is absent (false).
    template <class ReadField>
    bool read_record(std::string_view name, std::span<const std::string_view> keys, ReadField&& read_field) {
        if (take_null()) return false;
        const char c = peek();
        if (c == '{') {
            read_record_object(keys, read_field);
        } else if (c == '[') {
            read_record_array(name, keys.size(), read_field);
        } else {
            throw_invalid_scalar_type(name, Secrecy::Plain);
        }
        return true;
    }

    template <class ReadField>
    void read_record_object(std::span<const std::string_view> keys, ReadField& read_field) {
        enter();
        ++pos_;
        std::vector<bool> seen(keys.size(), false);
        skip_ws();
        if (peek() == '}') {
            ++pos_;
            leave();
            return;
        }
        while (true) {
            const std::string key = read_key();
            std::size_t index = 0;
            while (index < keys.size() && keys[index] != key) ++index;
            if (index == keys.size())
                throw TypedFault{fmt::format("unknown field `{}`, expected {}", key, expected_keys(keys)),
                                 pos_};
            if (seen[index]) throw TypedFault{fmt::format("duplicate field `{}`", key), pos_};
            seen[index] = true;
            expect_char(':');
            read_field(index);
            skip_ws();
            if (peek() == '}') break;
            expect_char(',');
        }
        ++pos_;
        leave();
    }

    template <class ReadField>
    void read_record_array(std::string_view name, std::size_t count, ReadField& read_field) {
        enter();
        ++pos_;
        for (std::size_t i = 0; i < count; ++i) {
            skip_ws();
            if (peek() == ']')
                throw TypedFault{
                    fmt::format("invalid length {}, expected {} with {} elements", i, name, count), pos_};
            if (i > 0) {
                expect_char(',');
                skip_ws();
                if (peek() == ']') throw SyntaxFault{};
            }
            read_field(i);
        }
        skip_ws();
        if (peek() == ',') {
            ++pos_;
            skip_ws();
            if (peek() == ']') throw SyntaxFault{};
            // More elements than the record has keys: refused at the first extra character.
            throw TypedFault{"trailing characters", std::min(pos_ + 1, text_.size())};
        }
        expect_char(']');
        leave();
    }

    // A `tls` value: null, a text, or an object of which only `cert` and `key` are read.
    std::optional<TlsConfig> read_tls() {
        if (take_null()) return std::nullopt;
        const char c = peek();
        if (c == '"') return TlsConfig{read_string_value(Secrecy::Plain)};
        bool matched = c == '{';
        TlsFiles files;
        if (matched) {
            matched = read_tls_files(files);
        } else {
            skip_value();
        }
        if (!matched) throw TypedFault{"data did not match any variant of untagged enum TlsConfig", pos_};
        return TlsConfig{std::move(files)};
    }

    // Reads the object form; false when it cannot be the files form (the whole value is still read).
    bool read_tls_files(TlsFiles& files) {
        enter();
        ++pos_;
        bool ok = true;
        bool seen_cert = false;
        bool seen_key = false;
        skip_ws();
        if (peek() == '}') {
            ++pos_;
            leave();
            return true;
        }
        while (true) {
            const std::string key = read_key();
            expect_char(':');
            if (key == "cert" || key == "key") {
                bool& seen = key == "cert" ? seen_cert : seen_key;
                std::optional<std::string>& slot = key == "cert" ? files.cert : files.key;
                if (seen) ok = false;
                seen = true;
                if (!read_optional_path(slot)) ok = false;
            } else {
                skip_value();
            }
            skip_ws();
            if (peek() == '}') break;
            expect_char(',');
        }
        ++pos_;
        leave();
        return ok;
    }

    bool read_optional_path(std::optional<std::string>& slot) {
        skip_ws();
        const char c = peek();
        if (c == '"') {
            slot = std::string(decode(scan_scalar()).get_string());
            return true;
        }
        skip_value();
        return c == 'n';
    }

    void read_config_field(Config& config, std::size_t index) {
        switch (index) {
            case 0:
                read_section(config.network, "struct NetworkConfig", kNetworkKeys, &Walker::read_network);
                break;
            case 1:
                read_section(config.auth, "struct AuthConfig", kAuthKeys, &Walker::read_auth);
                break;
            case 2:
                read_section(config.storage, "struct StorageConfig", kStorageKeys, &Walker::read_storage);
                break;
            case 3:
                read_section(config.mcp, "struct McpConfig", kMcpKeys, &Walker::read_mcp);
                break;
            case 4:
                read_section(config.backpressure, "struct BackpressureConfig", kBackpressureKeys,
                             &Walker::read_backpressure);
                break;
            case 5:
                read_section(config.endpoints, "struct EndpointsConfig", kEndpointsKeys,
                             &Walker::read_endpoints);
                break;
            default:
                config.tls_dir = read_text();
                break;
        }
    }

    template <class Section, std::size_t N>
    void read_section(std::optional<Section>& slot, std::string_view name,
                      const std::array<std::string_view, N>& keys,
                      void (Walker::*read_field)(Section&, std::size_t)) {
        Section section;
        if (read_record(name, keys, [&](std::size_t i) { (this->*read_field)(section, i); })) {
            slot = std::move(section);
        } else {
            slot.reset();
        }
    }

    void read_network(NetworkConfig& s, std::size_t i) {
        switch (i) {
            case 0:
                s.listen_address = read_text();
                break;
            case 1:
                s.port = read_port();
                break;
            case 2:
                s.request_timeout_secs = read_count();
                break;
            case 3:
                s.tls = read_tls();
                break;
            case 4:
                s.tls_names = read_list();
                break;
            default:
                s.allow = read_list();
                break;
        }
    }

    void read_auth(AuthConfig& s, std::size_t i) {
        std::optional<std::string>& slot = i == 0   ? s.ostravane_secret
                                           : i == 1 ? s.vornask_secret
                                                    : s.mcp_secret;
        slot = read_text(Secrecy::Secret);
    }

    void read_storage(StorageConfig& s, std::size_t i) {
        if (i == 0) {
            read_section(s.client, "struct ClientStorageConfig", kStorageTypeKeys,
                         &Walker::read_storage_type);
        } else {
            read_section(s.server, "struct ServerStorageConfig", kStorageTypeKeys,
                         &Walker::read_storage_type);
        }
    }

    void read_storage_type(StorageTypeConfig& s, std::size_t i) {
        std::optional<std::uint64_t>* slots[] = {
            &s.count,          &s.buffer_length,          &s.index_block_records,
            &s.bucket_records, &s.columnar_block_records, &s.idle_timeout};
        *slots[i] = read_count();
    }

    void read_mcp(McpConfig& s, std::size_t i) {
        switch (i) {
            case 0:
                s.enabled = read_flag();
                break;
            case 1:
                s.listen_address = read_text();
                break;
            case 2:
                s.port = read_port();
                break;
            case 3:
                s.allow_collect = read_flag();
                break;
            case 4:
                s.series_max_cells = read_count();
                break;
            case 5:
                s.tls = read_tls();
                break;
            case 6:
                s.tls_names = read_list();
                break;
            default:
                s.allow = read_list();
                break;
        }
    }

    void read_backpressure(BackpressureConfig& s, std::size_t i) {
        std::optional<std::uint64_t>* slots[] = {&s.handler_channel_size, &s.actor_channel_size,
                                                 &s.retry_after_secs};
        *slots[i] = read_count();
    }

    void read_endpoints(EndpointsConfig& s, std::size_t i) {
        if (i == 0) {
            s.dump = read_flag();
            return;
        }
        std::optional<std::uint64_t>* slots[] = {&s.max_query_limit,  &s.series_max_points,
                                                 &s.series_max_tags,  &s.series_inflight,
                                                 &s.series_max_cells, &s.series_max_calls};
        *slots[i - 1] = read_count();
    }
};

std::string with_position(std::string_view text, std::string_view message, std::size_t offset) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format("{} at line {} column {}", message, line, offset - line_start);
}

}  // namespace

std::expected<Config, std::string> read_config(std::string_view text) {
    try {
        return Walker(text).read_root();
    } catch (const TypedFault& fault) {
        return std::unexpected(with_position(text, fault.message, fault.offset));
    } catch (const SyntaxFault&) {
        auto checked = json::read_value(text);
        if (!checked) return std::unexpected(checked.error().to_string());
        return std::unexpected(std::string("invalid configuration text"));
    }
}

}  // namespace corvantis::config
