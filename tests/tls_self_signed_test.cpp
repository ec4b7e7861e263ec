// Self-signed certificate: generation, reload, the TLS directory's states, the certificate's
// fields, subject names and the --tls-info report.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "platform/system_info.hpp"
#include "platform/version.hpp"
#include "tls/certificate.hpp"
#include "tls/publication.hpp"
#include "tls/self_signed.hpp"
#include "tls_test_support.hpp"

namespace corvantis::tls {
namespace {

using corvantis::testing::read_text;
using corvantis::testing::ScratchDir;
using corvantis::testing::write_text;

listen::IpAddress ip(std::string_view text) {
    return listen::parse_ip_address(text).value();
}

std::vector<std::string> san_texts(const std::vector<SubjectAltName>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) {
        out.push_back(n.kind == SubjectAltName::Kind::Dns ? "DNS:" + n.dns : "IP:" + format_ip_address(n.ip));
    }
    return out;
}

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};

std::unique_ptr<X509, X509Deleter> load_pem_certificate(const std::filesystem::path& path) {
    std::string pem = read_text(path);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return std::unique_ptr<X509, X509Deleter>(cert);
}

TEST(SelfSigned, GeneratesOnceThenReloadsTheSameCertificate) {
    ScratchDir scratch;
    auto dir = scratch / "a" / "b" / "corvantis-tls";  // missing ancestors are created
    std::vector<listen::IpAddress> addrs = {ip("0.0.0.0"), ip("192.0.2.10")};
    std::vector<std::string> names = {"api.example"};
    auto first = self_signed_tls(kProductName, dir, addrs, names);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(first->generated);
    EXPECT_EQ(first->cert_path, dir / "cert.pem");
    EXPECT_EQ(first->fingerprint.size(), 64U);

    struct stat st {};
    ASSERT_EQ(::stat((dir / "key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    EXPECT_NE(read_text(dir / "key.pem").find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

    auto second = self_signed_tls(kProductName, dir, {}, {});
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_FALSE(second->generated);
    EXPECT_EQ(second->fingerprint, first->fingerprint);
    EXPECT_EQ(certificate_file_fingerprint(dir / "cert.pem").value_or(""), first->fingerprint);

    TlsInfoReport info = tls_info(dir.string());
    EXPECT_EQ(info.exit_code, 0);
    EXPECT_EQ(info.err, "");
    EXPECT_EQ(info.out,
              "tls self-signed cert=" + (dir / "cert.pem").string() + " sha256=" + first->fingerprint +
                  "\npin this only for self-signed; leave the pin unset for a public-CA certificate\n");
}

std::vector<std::string> entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

const std::vector<std::string> kCompleteDirectory = {"cert.pem", "key.pem"};

GeneratedCertificate generated_pair() {
    auto generated = generate_certificate(kProductName, {});
    if (!generated) throw std::runtime_error(generated.error());
    return std::move(*generated);
}

// A start that died between publishing key.pem and cert.pem: the next start publishes the
// certificate waiting for that key, and serves the pair. A certificate pending for another key is
// never published beside it.
TEST(SelfSigned, InterruptedPublicationIsCompleted) {
    ScratchDir scratch;
    const auto& dir = scratch.path();
    const GeneratedCertificate dead = generated_pair();
    auto pending = write_pending(dead, dir);
    ASSERT_TRUE(pending.has_value()) << pending.error();
    ASSERT_TRUE(publish_key(*pending, dir).has_value());
    auto next = self_signed_tls(kProductName, dir, {}, {});
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_FALSE(next->generated);
    EXPECT_EQ(next->fingerprint, sha256_fingerprint(dead.cert_der));
    EXPECT_EQ(entries(dir), kCompleteDirectory);

    ScratchDir other;
    auto foreign = write_pending(generated_pair(), other.path());
    ASSERT_TRUE(foreign.has_value()) << foreign.error();
    std::filesystem::copy_file(dir / "key.pem", other / "key.pem");
    auto refused = self_signed_tls(kProductName, other.path(), {}, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "tls directory is incomplete: " + other.path().string() + "; remove it to regenerate");
    EXPECT_FALSE(std::filesystem::exists(other / "cert.pem"));
}

// Two starts that both found the directory empty, each taking its steps (write the pending files,
// publish the key, publish the certificate, then serve what is on disk) in every order with the
// other's, each perhaps dying after any step, and a third start that runs whole in between.
// Whatever the order: a start that stops early says "cannot create key.pem", every start that
// serves serves the same pair, and a later start serves that pair from a directory holding nothing
// else.
TEST(SelfSigned, EveryInterleavingOfStartsLeavesOneUsablePair) {
    constexpr std::size_t kSteps = 4;
    struct Start {
        const GeneratedCertificate* generated = nullptr;
        std::optional<PendingFiles> pending;
        std::size_t taken = 0;
        std::optional<std::string> error;
        std::optional<std::string> served;  // fingerprint
    };
    const auto take_step = [](Start& start, const std::filesystem::path& dir) {
        const std::size_t step = start.taken++;
        if (start.error) return;
        std::expected<void, std::string> outcome;
        if (step == 0) {
            auto pending = write_pending(*start.generated, dir);
            if (pending)
                start.pending = *pending;
            else
                outcome = std::unexpected(pending.error());
        } else if (step == 1) {
            outcome = publish_key(*start.pending, dir);
        } else if (step == 2) {
            outcome = publish_cert(*start.pending, dir);
        } else {
            remove_stale_pending(dir);
            auto loaded = load_tls_files(dir / "cert.pem", dir / "key.pem");
            if (loaded)
                start.served = loaded->fingerprint;
            else
                outcome = std::unexpected(loaded.error());
        }
        if (!outcome) start.error = outcome.error();
    };
    const GeneratedCertificate first = generated_pair();
    const GeneratedCertificate second = generated_pair();

    // A schedule names who moves next: 'a' and 'b' the two starts, one step each, 'w' the whole
    // third start; a start with fewer than four steps in it dies after its last one. Every order of
    // the two starts' steps for every pair of lengths (the starts are alike, so one order of their
    // roles suffices); then the third start at every point among the steps of one start, alone or
    // with another start's first step (which leaves its pending files behind).
    std::vector<std::string> schedules;
    const auto add_orders = [&](std::size_t a, std::size_t b, std::size_t whole) {
        std::string schedule = std::string(a, 'a') + std::string(b, 'b') + std::string(whole, 'w');
        do schedules.push_back(schedule);
        while (std::next_permutation(schedule.begin(), schedule.end()));
    };
    for (std::size_t a = 0; a <= kSteps; ++a) {
        for (std::size_t b = 0; b <= a; ++b) add_orders(a, b, 0);
    }
    for (std::size_t a = 1; a <= kSteps; ++a) {
        for (std::size_t b = 0; b <= 1; ++b) add_orders(a, b, 1);
    }
    for (const std::string& schedule : schedules) {
        SCOPED_TRACE(schedule);
        ScratchDir scratch;
        const auto& dir = scratch.path();
        Start starts[2];
        starts[0].generated = &first;
        starts[1].generated = &second;
        std::vector<std::string> served;
        for (char who : schedule) {
            if (who == 'w') {
                auto whole = self_signed_tls(kProductName, dir, {}, {});
                ASSERT_TRUE(whole.has_value()) << whole.error();
                served.push_back(whole->fingerprint);
            } else {
                take_step(starts[who - 'a'], dir);
            }
        }
        bool all_lived = true;
        for (const Start& start : starts) {
            if (start.error) {
                EXPECT_TRUE(start.error->starts_with("cannot create key.pem: ")) << *start.error;
            } else if (start.taken == kSteps) {
                EXPECT_TRUE(start.served.has_value());
            }
            if (start.served) served.push_back(*start.served);
            all_lived = all_lived && start.taken == kSteps;
        }
        if (all_lived) {
            EXPECT_FALSE(served.empty());
        }
        auto later = self_signed_tls(kProductName, dir, {}, {});
        ASSERT_TRUE(later.has_value()) << later.error();
        for (const std::string& fingerprint : served) EXPECT_EQ(fingerprint, later->fingerprint);
        EXPECT_EQ(entries(dir), kCompleteDirectory);
    }
}

TEST(SelfSigned, CertificateFields) {
    ScratchDir scratch;
    std::vector<listen::IpAddress> addrs = {ip("192.0.2.10")};
    std::vector<std::string> names = {"api.example", "10.0.0.5"};
    ASSERT_TRUE(self_signed_tls(kProductName, scratch.path(), addrs, names).has_value());
    auto cert = load_pem_certificate(scratch / "cert.pem");
    ASSERT_NE(cert, nullptr);

    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "corvantis");
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.get())), 1);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
    EVP_PKEY* pub = X509_get0_pubkey(cert.get());
    char group[32] = {};
    EVP_PKEY_get_group_name(pub, group, sizeof group, nullptr);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_verify(cert.get(), pub), 1);

    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())),
              1);
    EXPECT_EQ(days, 7300);
    EXPECT_EQ(secs, 0);

    // Key usage: exactly digitalSignature and keyCertSign, critical; extended: serverAuth only.
    EXPECT_EQ(X509_get_key_usage(cert.get()),
              static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN));
    int critical = -1;
    auto* usage =
        static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert.get(), NID_key_usage, &critical, nullptr));
    EXPECT_EQ(critical, 1);
    ASN1_BIT_STRING_free(usage);
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<std::uint32_t>(XKU_SSL_SERVER));
    EXPECT_LT(X509_get_ext_by_NID(cert.get(), NID_basic_constraints, -1), 0);

    // Serial: positive, 16 bytes.
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
    EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);
    EXPECT_EQ(ASN1_STRING_length(serial), 16);

    auto* sans =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(sans, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
        GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
        if (gn->type == GEN_DNS) {
            got.push_back("DNS:" +
                          std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                                      static_cast<std::size_t>(ASN1_STRING_length(gn->d.dNSName))));
        } else if (gn->type == GEN_IPADD) {
            got.push_back("IP" + std::to_string(ASN1_STRING_length(gn->d.iPAddress)));
        }
    }
    GENERAL_NAMES_free(sans);
    std::vector<std::string> expected = {"DNS:localhost", "IP4", "IP16"};
    auto host = platform::host_name();
    if (host && is_valid_dns_name(*host)) expected.push_back("DNS:" + *host);
    expected.insert(expected.end(), {"IP4", "DNS:api.example", "IP4"});
    EXPECT_EQ(got, expected);
}

TEST(SelfSigned, RefusesIncompleteOrBlockedDirectories) {
    ScratchDir scratch;
    const std::string incomplete_tail = "; remove it to regenerate";
    {
        auto dir = scratch / "cert-only";
        std::filesystem::create_directories(dir);
        write_text(dir / "cert.pem", "x");
        auto r = self_signed_tls(kProductName, dir, {}, {});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "tls directory is incomplete: " + dir.string() + incomplete_tail);
    }
    {
        auto dir = scratch / "key-only";
        std::filesystem::create_directories(dir);
        write_text(dir / "key.pem", "x");
        auto r = self_signed_tls(kProductName, dir, {}, {});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "tls directory is incomplete: " + dir.string() + incomplete_tail);
        EXPECT_EQ(read_text(dir / "key.pem"), "x");  // never replaced
    }
    if (::geteuid() != 0) {  // root reads any file
        auto dir = scratch / "unreadable";
        std::filesystem::create_directories(dir);
        write_text(dir / "key.pem", "x");
        ::chmod((dir / "key.pem").c_str(), 0);
        auto r = self_signed_tls(kProductName, dir, {}, {});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "key.pem is not readable by this account: " + (dir / "key.pem").string() +
                                 "; delete both files and start as the service account");
    }
    const std::string dir_tail =
        "; deploy the service setup (systemd StateDirectory, the rc.d install -d line, or --install-service) "
        "before enabling self-signed, or set tls_dir";
    {
        auto file = scratch / "plain-file";
        write_text(file, "x");
        auto r = self_signed_tls(kProductName, file, {}, {});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(),
                  "cannot create tls directory '" + file.string() + "': not a directory" + dir_tail);
        auto below = file / "tls";
        r = self_signed_tls(kProductName, below, {}, {});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(),
                  "cannot create tls directory '" + below.string() + "': Not a directory" + dir_tail);
    }
    {
        // A link planted where key.pem goes is neither followed nor replaced.
        auto dir = scratch / "planted";
        std::filesystem::create_directories(dir);
        auto target = scratch / "elsewhere.pem";
        std::filesystem::create_symlink(target, dir / "key.pem");
        auto r = self_signed_tls(kProductName, dir, {}, {});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "cannot create key.pem: File exists");
        EXPECT_FALSE(std::filesystem::exists(target));
        EXPECT_FALSE(std::filesystem::exists(dir / "cert.pem"));
    }
}

TEST(SelfSigned, PrivateKeyFileIsCreatedExclusively) {
    ScratchDir scratch;
    auto path = scratch / "key.pem";
    ::umask(022);
    auto fd = create_private_key_file(path);
    ASSERT_TRUE(fd.has_value()) << fd.error();
    ::close(*fd);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    auto again = create_private_key_file(path);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "cannot create key.pem: File exists");
}

TEST(SubjectNames, OrderAndDuplicates) {
    std::vector<listen::IpAddress> addrs = {ip("0.0.0.0"), ip("::"), ip("127.0.0.1"), ip("192.0.2.10"),
                                            ip("2001:db8::7")};
    std::vector<std::string> names = {"api.example", "API.example", "10.0.0.5", "api.example", "host1"};
    auto got = san_texts(self_signed_subject_names(addrs, names, std::string("host1")));
    std::vector<std::string> expected = {"DNS:localhost",   "IP:127.0.0.1",    "IP:::1",
                                         "DNS:host1",       "IP:192.0.2.10",   "IP:2001:db8::7",
                                         "DNS:api.example", "DNS:API.example", "IP:10.0.0.5"};
    EXPECT_EQ(got, expected);
    // An unusable host name is left out.
    EXPECT_EQ(san_texts(self_signed_subject_names({}, {}, std::string("bad_host"))).size(), 3U);
    EXPECT_EQ(san_texts(self_signed_subject_names({}, {}, std::nullopt)).size(), 3U);
}

TEST(DnsNames, Validity) {
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    std::string long_name;
    while (long_name.size() < 254) long_name += "abcdefghi.";
    long_name.resize(254);
    long_name.back() = 'x';
    for (const std::string& good : {std::string("localhost"), std::string("a-b.example"), label63,
                                    std::string("192.0.2.1"), std::string("A1.b2")}) {
        EXPECT_TRUE(is_valid_dns_name(good)) << good;
    }
    for (const std::string& bad :
         {std::string(""), std::string("-a.example"), std::string("a-.example"), std::string("a..example"),
          std::string("example."), std::string(".example"), std::string("a_b.example"), label64, long_name,
          std::string("ex\xc3\xa4mple"), std::string("a b")}) {
        EXPECT_FALSE(is_valid_dns_name(bad)) << bad;
    }
}

TEST(TlsDirectory, DefaultsAndInfoReports) {
    const char* saved = std::getenv("ProgramData");
    std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::unsetenv("ProgramData");
    EXPECT_EQ(default_tls_dir(kProductName), "/var/lib/tesmerwand/corvantis-tls");
    ::setenv("ProgramData", "", 1);  // empty counts as unset, never as a relative directory
    EXPECT_EQ(default_tls_dir(kProductName), "/var/lib/tesmerwand/corvantis-tls");
    ::setenv("ProgramData", "/srv/pd", 1);
    EXPECT_EQ(default_tls_dir(kProductName), "/srv/pd/tesmerwand/corvantis-tls");
    EXPECT_EQ(resolve_tls_dir(std::nullopt, kProductName), "/srv/pd/tesmerwand/corvantis-tls");
    EXPECT_EQ(resolve_tls_dir(std::string("rel/dir"), kProductName), "rel/dir");
    if (restore) {
        ::setenv("ProgramData", restore->c_str(), 1);
    } else {
        ::unsetenv("ProgramData");
    }

    ScratchDir scratch;
    auto cert = scratch / "cert.pem";
    TlsInfoReport none = tls_info(scratch.path().string());
    EXPECT_EQ(none.out, "no certificate yet at " + cert.string() + "\n");
    EXPECT_EQ(none.exit_code, 0);

    std::filesystem::create_directory(cert);  // a folder is no certificate
    EXPECT_EQ(tls_info(scratch.path().string()).out, "no certificate yet at " + cert.string() + "\n");
    std::filesystem::remove(cert);

    write_text(scratch / "garbage.pem", "no pem here");
    std::filesystem::create_symlink(scratch / "garbage.pem", cert);  // links are followed
    TlsInfoReport bad = tls_info(scratch.path().string());
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err,
              "Error: " + cert.string() + ": certificate '" + cert.string() + "' contains no certificate\n");
    EXPECT_EQ(bad.exit_code, 1);
}

}  // namespace
}  // namespace corvantis::tls
