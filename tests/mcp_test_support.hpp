// Black-box helpers for the MCP server: the program started with an MCP listener, plain requests
// to it, and a reader for its event streams (a raw socket read with time limits).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "http_test_support.hpp"
#include "serve_process.hpp"

namespace corvantis::testing {

inline constexpr const char* kBothTypes = "Accept: application/json, text/event-stream\r\n";

// A POST of `body` to `target` with the given extra header lines.
inline std::string mcp_post(const std::string& body, const std::string& headers = kBothTypes,
                            const std::string& target = "/mcp") {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The program with its HTTP listener and an MCP listener on free loopback ports (both bind port 0;
// the ports they got are read from the log).
class McpProgram {
  public:
    // `mcp` and `rest` are JSON members (without braces) added to the "mcp" section and the root.
    explicit McpProgram(const std::string& mcp = "", const std::string& rest = "",
                        const std::string& log = "debug") {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               (std::string("corvantis-mcp-") + info->name() + "-" + std::to_string(::getpid()) + "-" +
                std::to_string(++instances()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::string text = R"({"network":{"port":0},"mcp":{"enabled":true,"port":0)";
        if (!mcp.empty()) text += "," + mcp;
        text += "}";
        if (!rest.empty()) text += "," + rest;
        text += "}";
        std::ofstream(dir_ / "config.json") << text;
        program = std::make_unique<RunningProgram>(
            std::vector<std::string>{"--config", (dir_ / "config.json").string()},
            std::vector<std::pair<std::string, std::string>>{
                {"ProgramData", dir_.string()}, {"CORVANTIS_LOG", log}, {"NO_COLOR", "1"}});
        started = program->wait_for("Starting server on");
        // The MCP listener is bound before the HTTP one.
        http_port = logged_port(program->out(), "Starting server on ");
        mcp_port = logged_port(program->out(), "Starting MCP server addr=");
    }
    ~McpProgram() {
        program.reset();
        std::filesystem::remove_all(dir_);
    }

    test::bhttp::response<test::bhttp::string_body> request(const std::string& raw) {
        test::Client client(mcp_port);
        return client.request(raw);
    }

    std::unique_ptr<RunningProgram> program;
    unsigned short http_port = 0;
    unsigned short mcp_port = 0;
    bool started = false;

  private:
    static int& instances() {
        static int count = 0;
        return count;
    }
    std::filesystem::path dir_;
};

// One connection read as a stream: the head of the answer, then its body as it arrives (chunked
// framing removed), with a time limit on every wait.
class StreamClient {
  public:
    explicit StreamClient(unsigned short port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;
    ~StreamClient() { close(); }

    bool connected() const { return connected_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void send(const std::string& bytes) { (void)!::write(fd_, bytes.data(), bytes.size()); }

    // Reads until the head is complete; its status, or 0 on time-out or end.
    int read_head(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        if (!fill_until([this] { return raw_.find("\r\n\r\n") != std::string::npos; }, limit)) return 0;
        const auto end = raw_.find("\r\n\r\n");
        head_ = raw_.substr(0, end + 2);
        raw_.erase(0, end + 4);
        chunked_ = header("transfer-encoding") == "chunked";
        return std::stoi(head_.substr(9, 3));
    }

    // A header of the head (name in lower case), empty when absent.
    std::string header(const std::string& lower_name) const {
        std::size_t at = head_.find("\r\n");
        while (at != std::string::npos && at + 2 < head_.size()) {
            const std::size_t next = head_.find("\r\n", at + 2);
            std::string line = head_.substr(at + 2, next - at - 2);
            const auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (colon != std::string::npos && name == lower_name) return line.substr(colon + 2);
            at = next;
        }
        return {};
    }
    const std::string& head() const { return head_; }

    // The next event of the body (its text up to and including the empty line), or nothing when
    // none came within `limit`.
    std::optional<std::string> next_event(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        if (!fill_until([this] { return decode(), body_.find("\n\n") != std::string::npos; }, limit)) {
            return std::nullopt;
        }
        const auto end = body_.find("\n\n") + 2;
        std::string event = body_.substr(0, end);
        body_.erase(0, end);
        return event;
    }

    // True when the server ends the body and closes the connection within `limit`.
    bool ends_within(std::chrono::milliseconds limit) {
        return fill_until([this] { return decode(), eof_; }, limit) && (!chunked_ || last_chunk_);
    }

  private:
    template <class Done>
    bool fill_until(Done done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (eof_) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[65536];
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) {
                eof_ = true;
                continue;
            }
            raw_.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }

    // Moves whole chunks (or, without chunked framing, every byte) from raw_ to body_.
    void decode() {
        if (head_.empty()) return;
        if (!chunked_) {
            body_ += raw_;
            raw_.clear();
            return;
        }
        for (;;) {
            const auto line_end = raw_.find("\r\n");
            if (line_end == std::string::npos) return;
            const std::size_t size = std::stoul(raw_.substr(0, line_end), nullptr, 16);
            if (raw_.size() < line_end + 2 + size + 2) return;
            if (size == 0) last_chunk_ = true;
            body_ += raw_.substr(line_end + 2, size);
            raw_.erase(0, line_end + 2 + size + 2);
        }
    }

    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    bool chunked_ = false;
    bool last_chunk_ = false;
    std::string raw_;
    std::string head_;
    std::string body_;
};

}  // namespace corvantis::testing
