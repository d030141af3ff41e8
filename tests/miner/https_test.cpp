// The node over https: a TLS node on 127.0.0.1 whose certificate authorities are made in
// the test. The client trusts only what it is told to trust and verifies the name.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "miner/http.h"
#include "miner/node.h"
#include "miner/state.h"
#include "miner/submit.h"
#include "test_server.h"
#include "threads.h"

namespace {

struct keyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct certFree {
    void operator()(X509* c) const { X509_free(c); }
};
using key = std::unique_ptr<EVP_PKEY, keyFree>;
using cert = std::unique_ptr<X509, certFree>;

key newKey() { return key(EVP_EC_gen("P-256")); }

// Adds one X.509 v3 extension, written as in openssl.cnf.
void addExtension(X509* c, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, c, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr) << value;
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `subjectKey`, valid from an hour ago for a day, signed by the issuer
// (itself when none is given). `altName` is the server's name ("IP:127.0.0.1"); a
// certificate without one is an authority.
cert newCert(const std::string& commonName, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey,
             const char* altName) {
    static std::atomic<long> serial{1};
    cert c(X509_new());
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600);
    X509_set_pubkey(c.get(), subjectKey);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    X509* signer = issuer != nullptr ? issuer : c.get();
    X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
    if (altName == nullptr) {
        addExtension(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(c.get(), signer, NID_subject_alt_name, altName);
        addExtension(c.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    addExtension(c.get(), signer, NID_subject_key_identifier, "hash");
    X509_sign(c.get(), issuer != nullptr ? issuerKey : subjectKey, EVP_sha256());
    return c;
}

std::string pemOf(X509* c) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, c);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

// An authority: its key and its self-signed certificate.
struct authority {
    key k = newKey();
    cert c;
    explicit authority(const std::string& name) : c(newCert(name, k.get(), nullptr, nullptr, nullptr)) {}
};

const std::string jobJSON = R"({"id":"tls-1","header":"ab","height":9})";

// A TLS node on 127.0.0.1 with an ephemeral port, whose certificate `issuer` signed for
// `altName`. It serves a job and accepts shares.
struct tlsNode {
    key k = newKey();
    cert c;
    std::unique_ptr<httplib::SSLServer> http;
    std::thread thread;
    int port = -1;

    tlsNode(const authority& issuer, const char* altName)
        : c(newCert("node", k.get(), issuer.c.get(), issuer.k.get(), altName)),
          http(std::make_unique<httplib::SSLServer>(c.get(), k.get())) {
        http->Get("/getwork", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(jobJSON, "application/json");
        });
        http->Post("/submitwork", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"result":"share"})", "application/json");
        });
        http->set_keep_alive_timeout(1);
        port = http->bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { http->listen_after_bind(); });
        while (!http->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~tlsNode() {
        http->stop();
        thread.join();
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port); }
};

class Https : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qel::initHttp(); }
    void SetUp() override {
        qel::addr = "qel1" + std::string(40, 'a');
        qel::current.store(nullptr);
        qel::shares = 0;
        qel::blocks = 0;
    }
    void TearDown() override {
        qel::setTrustedCAsForTests("");
        qel::nodeURL.clear();
        qel::current.store(nullptr);
        qel::shares = 0;
        qel::blocks = 0;
    }
};

THREADED_TEST_F(Https, OnlyACertificateFromATrustedAuthorityForTheNodesNameIsAccepted) {
    const authority trusted("test root");
    const authority stranger("someone else");
    ASSERT_TRUE(trusted.k && trusted.c && stranger.k && stranger.c);

    tlsNode good(trusted, "IP:127.0.0.1");
    tlsNode unknownIssuer(stranger, "IP:127.0.0.1");
    tlsNode wrongName(trusted, "DNS:node.example");
    tlsNode selfSigned(authority("node itself"), "IP:127.0.0.1");

    struct tlsCase {
        const char* name;
        const tlsNode& node;
        bool trustTestRoot;  // false: the system's authorities only
        bool accepted;
    };
    const std::vector<tlsCase> cases = {
        {"signed by the trusted test root", good, true, true},
        {"signed by an authority nobody trusts", unknownIssuer, true, false},
        {"trusted authority, another name", wrongName, true, false},
        {"a certificate that signed itself", selfSigned, true, false},
        {"the test root unknown to the system", good, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qel::setTrustedCAsForTests(c.trustTestRoot ? pemOf(trusted.c.get()) : "");
        qel::nodeURL = c.node.url();
        qel::current.store(nullptr);
        const auto err = qel::fetchWork();
        if (c.accepted) {
            EXPECT_EQ(err, std::nullopt);
            ASSERT_NE(qel::current.load(), nullptr);
            EXPECT_EQ(qel::current.load()->ID, "tls-1");
        } else {
            ASSERT_TRUE(err.has_value());
            EXPECT_TRUE(err->message.starts_with("Get \"" + c.node.url() + "/getwork?addr=")) << err->message;
            // Refused for its certificate, not for want of a connection.
            EXPECT_NE(err->message.find("SSL"), std::string::npos) << err->message;
            EXPECT_EQ(qel::current.load(), nullptr);
        }
    }
}

THREADED_TEST_F(Https, ASubmissionGoesOnlyToAVerifiedNode) {
    const authority trusted("test root");
    const authority stranger("someone else");
    tlsNode good(trusted, "IP:127.0.0.1");
    tlsNode unknownIssuer(stranger, "IP:127.0.0.1");
    qel::setTrustedCAsForTests(pemOf(trusted.c.get()));

    qeltest::logCapture log;
    qel::nodeURL = good.url();
    qel::submit("tls-1", 1, 9);
    qel::nodeURL = unknownIssuer.url();
    qel::submit("tls-1", 2, 9);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "share accepted (#1) - paid out automatically by the pool");
    EXPECT_TRUE(lines[1].starts_with("submit failed: Post \"" + unknownIssuer.url() + "/submitwork\": ")) << lines[1];
    EXPECT_NE(lines[1].find("SSL"), std::string::npos) << lines[1];
    EXPECT_EQ(qel::shares.load(), 1u);
}

}  // namespace
