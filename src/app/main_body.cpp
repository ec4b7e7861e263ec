// The main body of a run, in start-up order up to the TLS set-up; serving.cpp takes it from storage on. Every
// start-up failure ends the process with one line on standard error and exit code 1.
#include "app/main_body.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "app/entry.hpp"
#include "app/log_target.hpp"
#include "app/serving.hpp"
#include "config/template.hpp"
#include "config/validated.hpp"
#include "http/router.hpp"
#include "logging/log.hpp"
#include "platform/exit.hpp"
#include "platform/std_output.hpp"
#include "platform/stop_signals.hpp"
#include "platform/version.hpp"
#include "runtime/task.hpp"
#include "text/space.hpp"
#include "tls/self_signed.hpp"
#include "tls/server_tls.hpp"

namespace corvantis::app {

namespace {

// Format string for license_text. Its named {version} placeholder is filled with version_number(),
// not the full version text.
constexpr std::string_view kLicense =
    "corvantis {version}\n"
    "Copyright (c) 2026 Tesmerwand. All rights reserved.\n"
    "\n"
    "Terms of use:\n"
    "- Individuals and companies may use this program free of charge.\n"
    "- It may not be sold, resold or redistributed under another name or brand.\n"
    "- It may not be modified, decompiled or reverse engineered.\n"
    "- It is provided \"as is\", without warranty of any kind; the owner is not liable for any damage\n"
    "  arising from its use.\n";

// Writes "frame: message" to standard error, for example "Configuration error: " followed by the
// reason, then exits with code 1. It never returns.
[[noreturn]] void fail_startup(std::string_view frame, const std::string& message) {
    platform::write_stderr(fmt::format("{}: {}\n", frame, message));
    platform::exit_process(1);
}

// --license, --config without a value, --tls-info; each ends the process.
void run_print_and_exit_options(const config::Args& args) {
    // The options are checked in this order, so --license takes precedence over --config without a
    // value, which takes precedence over --tls-info.
    if (args.license) {
        platform::write_stdout(license_text());
        platform::exit_process(0);
    }
    // An empty config path means the flag was given without a value. The template is printed in
    // place of loading a file, and a failed write exits with code 1.
    if (args.config && args.config->empty()) {
        if (!config::print_config_template()) {
            platform::write_stderr("Error: cannot write the configuration template to standard output\n");
            platform::exit_process(1);
        }
        platform::exit_process(0);
    }
    // For --tls-info, a config file is loaded only to read tls_dir, and a blank tls_dir counts as
    // none. A load failure ends with code 1; otherwise the report supplies both output streams and
    // the exit code.
    if (!args.tls_info) return;
    std::optional<std::string> tls_dir;
    if (args.config) {
        auto loaded = config::load_config(*args.config);
        if (!loaded) fail_startup("Configuration error", loaded.error());
        tls_dir = text::non_blank(std::move(loaded->tls_dir));
    }
    const tls::TlsInfoReport report = tls::tls_info(tls_dir);
    platform::write_stdout(report.out);
    platform::write_stderr(report.err);
    platform::exit_process(report.exit_code);
}

// A spawned task that ends by an exception is logged, never lost.
void log_task_failure(std::exception_ptr failure) {
    // Rethrowing is the only way to inspect a std::exception_ptr. Exceptions not derived from
    // std::exception are logged as "unknown exception".
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        CV_ERROR(kTarget, "Task failed", {"error", error.what()});
    } catch (...) {
        CV_ERROR(kTarget, "Task failed", {"error", "unknown exception"});
    }
}

// JSON logs never use colour. The pretty format takes its colour choice from the environment,
// where console_run has set NO_COLOR when logging to a file.
void set_up_logging(config::LogFormat format) {
    if (format == config::LogFormat::Json) {
        logging::init(logging::Format::Json, false);
    } else {
        logging::init(logging::Format::Pretty, logging::color_from_env());
    }
}

config::ValidatedConfig load_configuration(const config::Args& args) {
    // Without --config, the defaults of an empty Config still go through validate_config. Either
    // failure ends start-up with a "Configuration error" line.
    std::expected<config::Config, std::string> loaded =
        args.config ? config::load_config(*args.config) : config::with_defaults(config::Config{});
    if (!loaded) fail_startup("Configuration error", loaded.error());
    auto validated = config::validate_config(std::move(*loaded));
    if (!validated) fail_startup("Configuration error", validated.error());
    return std::move(*validated);
}

// Logs one warning for each key that config::template_default_secrets returns for this
// configuration, with the key as a field.
void warn_template_secrets(const config::ValidatedConfig& cfg) {
    for (const std::string& key : config::template_default_secrets(cfg)) {
        CV_WARN(
            kTarget,
            fmt::format("Auth secret '{}' is set to the config template default — change it before deploying",
                        key),
            {"field", key});
    }
}

bool is_self_signed(const config::TlsMode& mode) {
    return std::holds_alternative<config::TlsSelfSigned>(mode);
}

// The one self-signed certificate both listeners share, when either asks for it.
std::optional<tls::TlsSetup> set_up_shared_self_signed(const config::ValidatedConfig& cfg,
                                                       const std::filesystem::path& tls_dir) {
    const bool http = is_self_signed(cfg.tls);
    const bool mcp = is_self_signed(cfg.mcp_tls);
    // Returns nothing, and generates no certificate, when neither listener is self-signed.
    if (!http && !mcp) return std::nullopt;
    std::vector<listen::IpAddress> addresses;
    std::vector<std::string> names;
    // The certificate covers the addresses and names of self-signed listeners only. A listener
    // that uses certificate files adds nothing, and MCP adds its entries only when its address is
    // configured.
    if (http) {
        addresses.push_back(cfg.listen_addr.ip);
        names.insert(names.end(), cfg.tls_names.begin(), cfg.tls_names.end());
    }
    if (mcp && cfg.mcp_addr) {
        addresses.push_back(cfg.mcp_addr->ip);
        names.insert(names.end(), cfg.mcp_tls_names.begin(), cfg.mcp_tls_names.end());
    }
    // A failure to produce the certificate ends start-up with "TLS error: " and the reason.
    auto setup = tls::self_signed_tls(kProductName, tls_dir, addresses, names);
    if (!setup) fail_startup("TLS error", setup.error());
    return std::move(*setup);
}

// One listener's TLS set-up and its log lines; nothing when the listener is plain.
std::optional<tls::TlsSetup> set_up_listener_tls(std::string_view listener, const config::TlsMode& mode,
                                                 const listen::AllowList& allow,
                                                 const std::optional<tls::TlsSetup>& shared) {
    std::optional<tls::TlsSetup> setup;
    // A self-signed listener copies the shared set-up. That set-up exists whenever either mode is
    // self-signed, so it is present here.
    if (is_self_signed(mode)) {
        setup = shared;
        CV_INFO(kTarget, fmt::format("tls self-signed listener={} cert={} sha256={} generated={}", listener,
                                     setup->cert_path.string(), setup->fingerprint, setup->generated));
    } else if (const auto* files = std::get_if<config::TlsCertFiles>(&mode)) {
        // A certificate/key pair that fails to load ends start-up with "TLS error".
        auto loaded = tls::load_tls_files(files->cert, files->key);
        if (!loaded) fail_startup("TLS error", loaded.error());
        setup = std::move(*loaded);
        CV_INFO(kTarget, fmt::format("tls file listener={} cert={} sha256={}", listener,
                                     setup->cert_path.string(), setup->fingerprint));
    }
    // The allow list is only counted for the log here. Serving applies it to the listener.
    if (!allow.empty())
        CV_INFO(kTarget, fmt::format("allow list listener={} entries={}", listener, allow.size()));
    return setup;
}

ListenerTls set_up_tls(const config::ValidatedConfig& cfg) {
    // The crypto provider is installed before any certificate is generated or loaded.
    tls::install_crypto_provider();
    const std::filesystem::path tls_dir = tls::resolve_tls_dir(cfg.tls_dir, kProductName);
    const std::optional<tls::TlsSetup> shared = set_up_shared_self_signed(cfg, tls_dir);
    ListenerTls out;
    out.http = set_up_listener_tls("http", cfg.tls, cfg.allow, shared);
    // The MCP listener gets a TLS set-up only when its address is configured; otherwise out.mcp
    // stays empty.
    if (cfg.mcp_addr) out.mcp = set_up_listener_tls("mcp", cfg.mcp_tls, cfg.mcp_allow, shared);
    return out;
}

}  // namespace

// The text before the first dash, for example "1.12.6-bcd8897" gives "1.12.6". Text without a dash
// is returned whole.
std::string_view version_number() {
    const std::string_view text = version_text();
    return text.substr(0, text.find('-'));
}

std::string_view commit_id() {
    const std::string_view text = version_text();
    const std::size_t dash = text.find('-');
    // With no dash the commit is empty; otherwise it is everything after the first dash.
    return dash == std::string_view::npos ? std::string_view() : text.substr(dash + 1);
}

std::string_view license_text() {
    // Formatted on the first call only. The static string outlives every caller, so the returned
    // view never dangles.
    static const std::string text = fmt::format(kLicense, fmt::arg("version", version_number()));
    return text;
}

std::string banner_text() {
    return fmt::format("corvantis {} — (c) Tesmerwand. Free for use; run with --license for details.",
                       version_number());
}

boost::asio::awaitable<void> async_main(config::Args args) {
    // Registered first, so a stop request during start-up is kept for the shutdown task.
    auto signals = std::make_shared<platform::StopSignals>(co_await boost::asio::this_coro::executor);

    // Print-and-exit options run before logging is initialised, so they write plain output and
    // exit before any log line.
    run_print_and_exit_options(args);
    set_up_logging(args.log_format);
    // From here on, a task that ends with an exception is logged by log_task_failure instead of
    // being lost.
    runtime::set_task_failure_handler(&log_task_failure);
    CV_INFO(kTarget, banner_text());
    CV_INFO(kTarget, "corvantis starting", {"version", version_number()}, {"git_sha", commit_id()});
    // The request-id counter is seeded from the wall clock and shared with the HTTP application
    // through ServeInputs.
    auto request_ids =
        std::make_shared<std::atomic<std::uint64_t>>(http::request_id_seed(std::chrono::system_clock::now()));

    // Loaded after logging is up, so warnings about the configuration are logged. Failures still
    // go to standard error through fail_startup.
    const config::ValidatedConfig cfg = load_configuration(args);
    warn_template_secrets(cfg);
    // TLS is set up before any storage is spawned or port bound, so a certificate failure ends
    // start-up with nothing else to undo.
    ListenerTls listener_tls = set_up_tls(cfg);
    for (const std::string& warning : config::unencrypted_auth_warnings(cfg)) CV_WARN(kTarget, warning);
    // Only the HTTP listener is checked here. The MCP listener's accounts are checked after it has
    // started successfully.
    warn_open_accounts(cfg, "http", cfg.listen_addr.to_string());

    // Named first: g++ 12 mishandles temporaries with destructors in a co_await (docs/design.md).
    ServeInputs inputs;
    inputs.signals = std::move(signals);
    inputs.request_ids = std::move(request_ids);
    inputs.tls = std::move(listener_tls);
    inputs.secrets = AuthSecrets{cfg.ostravane_secret, cfg.vornask_secret, cfg.mcp_secret};
    // The configuration stays owned by this frame, which lives until serving and the drain have
    // returned.
    co_await serve_until_shutdown(cfg, std::move(inputs));
}

}  // namespace corvantis::app
