// The node over https: a TLS node on 127.0.0.1 whose certificate authorities are made in
// the test. The client trusts only what it is told to trust and verifies the name; the
// built program takes its authorities and pinned key from the environment.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "miner/http.h"
#include "miner/http_testing.h"
#include "miner/node.h"
#include "miner/state.h"
#include "miner/submit.h"
#include "test_server.h"
#include "threads.h"

// Declared here so that minerRun can copy this process's environment into the miner it starts.
extern char** environ;

namespace {

// Deleters that let unique_ptr release OpenSSL keys and certificates with OpenSSL's own free
// functions.
struct keyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct certFree {
    void operator()(X509* c) const { X509_free(c); }
};
using key = std::unique_ptr<EVP_PKEY, keyFree>;
using cert = std::unique_ptr<X509, certFree>;

// Each call makes a fresh P-256 key and yields null if generation fails, which the tests check
// with ASSERT_TRUE on K.
key newKey() { return key(EVP_EC_gen("P-256")); }

// Adds one X.509 v3 extension, written as in openssl.cnf.
void addExtension(X509* c, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // With no configuration database, a value that refers to named sections cannot be resolved.
    // The plain values passed here need none.
    X509V3_set_ctx_nodb(&ctx);
    // Gives the context the issuer and the subject. The "hash" subject key identifier is computed
    // from the subject's public key, so the key must be set before that extension is added.
    X509V3_set_ctx(&ctx, issuer, c, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // An ASSERT in a void helper returns only from this helper. The caller goes on building the
    // certificate, and the failing value is printed with the failure.
    ASSERT_NE(ext, nullptr) << value;
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `subjectKey`, valid from an hour ago for a day, signed by the issuer
// (itself when none is given). `altName` is the server's name ("IP:127.0.0.1"); a
// certificate without one is an authority.
cert newCert(const std::string& commonName, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey,
             const char* altName) {
    // Atomic and shared across calls, so every certificate made in this process gets a distinct
    // serial, even when nodes are built on several threads.
    static std::atomic<long> serial{1};
    cert c(X509_new());
    // Versions are counted from zero, so 2 is X.509 v3, the version that carries extensions.
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600);
    X509_set_pubkey(c.get(), subjectKey);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    // Without an issuer the certificate signs itself. Its issuer name is then its own subject
    // name, so the CN must be set before the next line copies it.
    X509* signer = issuer != nullptr ? issuer : c.get();
    X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
    // No alternative name makes an authority: CA:TRUE and keyCertSign let it sign node
    // certificates. Otherwise a leaf is made whose subjectAltName is what the client matches
    // against the host of the URL.
    if (altName == nullptr) {
        addExtension(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(c.get(), signer, NID_subject_alt_name, altName);
        addExtension(c.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    addExtension(c.get(), signer, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers every field and extension added above. A
    // self-signed certificate is signed with its own subject key.
    X509_sign(c.get(), issuer != nullptr ? issuerKey : subjectKey, EVP_sha256());
    return c;
}

std::string pemOf(X509* c) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, c);
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, so the string copies it before BIO_free releases
    // it.
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

// An authority: its key and its self-signed certificate.
struct authority {
    // K is declared before C, so it is built first and C's initializer can sign with K.get().
    key K = newKey();
    cert C;
    explicit authority(const std::string& name) : C(newCert(name, K.get(), nullptr, nullptr, nullptr)) {}
};

// The default job every tlsNode serves; the fetchWork cases expect its id "tls-1" in Rig.current.
const std::string jobJSON = R"({"id":"tls-1","header":"ab","height":9})";

// A job below the dataset height whose target every hash meets: a miner given it submits
// a share at once.
const std::string easyJobJSON = R"({"id":"tls-2","header":")" + std::string(248, '0') + R"(","target":")" +
                                std::string(64, 'f') + R"(","seed":"00","epoch":0,"height":1,"extranonce":0})";

// A TLS node on 127.0.0.1 with an ephemeral port, whose certificate `issuer` signed for
// `altName`. It serves `job` and accepts shares, and counts both.
struct tlsNode {
    // Member order matters: K and C are initialized before Http, whose constructor takes both.
    key K = newKey();
    cert C;
    std::unique_ptr<httplib::SSLServer> Http;
    std::thread Thread;
    int Port = -1;
    // Atomic because the server's handler threads increment them while the test thread reads them.
    std::atomic<int> Getworks{0};
    std::atomic<int> Submissions{0};

    tlsNode(const authority& issuer, const char* altName, const std::string& job = jobJSON)
        : C(newCert("node", K.get(), issuer.C.get(), issuer.K.get(), altName)),
          Http(std::make_unique<httplib::SSLServer>(C.get(), K.get())) {
        // The job is captured by value, so it outlives the constructor argument. Capturing this
        // means a tlsNode must stay where it was built, which is why the settings test holds nodes
        // through unique_ptr.
        Http->Get("/getwork", [this, job](const httplib::Request&, httplib::Response& res) {
            ++Getworks;
            res.set_content(job, "application/json");
        });
        Http->Post("/submitwork", [this](const httplib::Request&, httplib::Response& res) {
            ++Submissions;
            res.set_content(R"({"result":"share"})", "application/json");
        });
        // Idle kept-alive connections are closed after one second.
        Http->set_keep_alive_timeout(1);
        // Binding happens before the listening thread starts, so Port, and with it url(), is known
        // as soon as the constructor returns.
        Port = Http->bind_to_any_port("127.0.0.1");
        Thread = std::thread([this] { Http->listen_after_bind(); });
        while (!Http->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~tlsNode() {
        // stop() makes listen_after_bind return, which lets the join finish.
        Http->stop();
        Thread.join();
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(Port); }
};

class Https : public ::testing::Test {
protected:
    // The state a miner process would hand to what the tests run.
    qel::minerState Rig;
    // The http layer is initialized once for the whole suite, before any test in it runs.
    static void SetUpTestSuite() { qel::initHttp(); }
    void SetUp() override {
        Rig.addr = "qel1" + std::string(40, 'a');
        Rig.current.store(nullptr);
        Rig.shares = 0;
        Rig.blocks = 0;
    }
    // Undoes whatever setTrustedCAsForTests a test set, so the next test does not inherit its
    // authorities or its job.
    void TearDown() override {
        qel::setTrustedCAsForTests("");
        Rig.nodeURL.clear();
        Rig.current.store(nullptr);
        Rig.shares = 0;
        Rig.blocks = 0;
    }
};

THREADED_TEST_F(Https, OnlyACertificateFromATrustedAuthorityForTheNodesNameIsAccepted) {
    const authority trusted("test root");
    const authority stranger("someone else");
    ASSERT_TRUE(trusted.K && trusted.C && stranger.K && stranger.C);

    tlsNode good(trusted, "IP:127.0.0.1");
    tlsNode unknownIssuer(stranger, "IP:127.0.0.1");
    tlsNode wrongName(trusted, "DNS:node.example");
    // The temporary authority lives until the end of this statement. The node uses its certificate
    // and key only to sign its own certificate, and keeps only its own key and certificate
    // afterwards.
    tlsNode selfSigned(authority("node itself"), "IP:127.0.0.1");

    struct tlsCase {
        const char* Name;
        // A reference: the four nodes above outlive the case table.
        const tlsNode& Node;
        bool TrustTestRoot;  // false: the system's authorities only
        bool Accepted;
    };
    const std::vector<tlsCase> cases = {
        {"signed by the trusted test root", good, true, true},
        {"signed by an authority nobody trusts", unknownIssuer, true, false},
        {"trusted authority, another name", wrongName, true, false},
        {"a certificate that signed itself", selfSigned, true, false},
        {"the test root unknown to the system", good, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Trust is set before each fetch, so every case sees only its own authorities.
        qel::setTrustedCAsForTests(c.TrustTestRoot ? pemOf(trusted.C.get()) : "");
        Rig.nodeURL = c.Node.url();
        // Cleared so a refused case can be shown to leave no job, rather than the job from the
        // case before.
        Rig.current.store(nullptr);
        const auto err = qel::fetchWork(Rig);
        if (c.Accepted) {
            EXPECT_EQ(err, std::nullopt);
            ASSERT_NE(Rig.current.load(), nullptr);
            EXPECT_EQ(Rig.current.load()->ID, "tls-1");
        } else {
            ASSERT_TRUE(err.has_value());
            // The error names the request, whose query string carries the miner's address.
            EXPECT_TRUE(err->Message.starts_with("Get \"" + c.Node.url() + "/getwork?addr=")) << err->Message;
            // Refused for its certificate, not for want of a connection.
            EXPECT_NE(err->Message.find("SSL"), std::string::npos) << err->Message;
            EXPECT_EQ(Rig.current.load(), nullptr);
        }
    }
}

THREADED_TEST_F(Https, ASubmissionGoesOnlyToAVerifiedNode) {
    const authority trusted("test root");
    const authority stranger("someone else");
    tlsNode good(trusted, "IP:127.0.0.1");
    tlsNode unknownIssuer(stranger, "IP:127.0.0.1");
    // Both submissions below run under the same trust, in which only the test root is trusted.
    qel::setTrustedCAsForTests(pemOf(trusted.C.get()));

    qeltest::logCapture log;
    Rig.nodeURL = good.url();
    qel::submit(Rig, "tls-1", 1, 9);
    Rig.nodeURL = unknownIssuer.url();
    qel::submit(Rig, "tls-1", 2, 9);
    const auto lines = log.lines();
    // The log is read only after both submissions, so exactly one line is expected from each.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "share accepted (#1) - paid out automatically by the pool");
    EXPECT_TRUE(lines[1].starts_with("submit failed: Post \"" + unknownIssuer.url() + "/submitwork\": ")) << lines[1];
    EXPECT_NE(lines[1].find("SSL"), std::string::npos) << lines[1];
    // Only the verified node's accepted share counts; the refused submission leaves the count at
    // one.
    EXPECT_EQ(Rig.shares.load(), 1u);
}

// The miner program, started against a node with `settings` ("NAME=value") in place of
// any TOV_QEL_ variable of this process, its standard output and error read into one
// text. Killed when it goes out of scope.
struct minerRun {
    // The value -1 means there is nothing to kill or close, so the destructor is correct even if
    // the constructor returned early.
    pid_t Pid = -1;
    int Out = -1;
    std::string Text;

    minerRun(std::vector<std::string> args, std::vector<std::string> settings) {
        static const std::string binary = TOV_BINARY_DIR "/miner/tov-qel-engine";
        int pipe[2];
        // Both ends are close-on-exec. The dup2 copies to descriptors 1 and 2 survive exec, but
        // other miners started at the same time inherit neither end. The read end therefore sees
        // end of file once this child's copies close.
        if (::pipe2(pipe, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2: " << std::strerror(errno);
            return;
        }
        std::vector<std::string> env;
        // Every TOV_QEL_ variable of this process is dropped and the case's own settings are
        // appended, so the child sees only the settings the case gives.
        for (char** e = environ; *e != nullptr; ++e) {
            if (!std::string_view(*e).starts_with("TOV_QEL_")) env.emplace_back(*e);
        }
        env.insert(env.end(), settings.begin(), settings.end());
        std::vector<char*> envp;
        // These pointers point into env's strings, which stay alive until posix_spawn has copied
        // them.
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard output and standard error share one pipe, so Text holds both in the order the
        // child wrote them.
        posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
        const int rc = posix_spawn(&Pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe[1]);
        Out = pipe[0];
        // On failure Out stays set and the destructor closes it. Pid is reset so nothing is
        // killed.
        if (rc != 0) {
            ADD_FAILURE() << "posix_spawn " << binary << ": " << std::strerror(rc);
            Pid = -1;
        }
    }
    minerRun(const minerRun&) = delete;
    minerRun& operator=(const minerRun&) = delete;
    ~minerRun() {
        if (Pid > 0) {
            ::kill(Pid, SIGKILL);
            ::waitpid(Pid, nullptr, 0);
        }
        if (Out >= 0) ::close(Out);
    }

    // Reads the output until `done` holds or `limit` passes; whether `done` held.
    template <typename Done>
    bool until(Done done, std::chrono::seconds limit = std::chrono::seconds(90)) {
        // The deadline is counted on the steady clock, so wall-clock changes cannot stretch or cut
        // the limit.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{Out, POLLIN, 0};
            // Each wait is at most 100 ms, so done() is rechecked often even when there is no
            // output. This matters because done may watch a node's counters rather than the text.
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
            // A poll interrupted by a signal just loops again; any other poll error gives up.
            if (ready < 0 && errno != EINTR) return false;
            if (ready > 0) {
                char buf[4096];
                // A read may end mid-line. That is fine, because messages() only takes lines that
                // end in a newline.
                const ssize_t n = ::read(Out, buf, sizeof buf);
                if (n > 0) {
                    Text.append(buf, static_cast<std::size_t>(n));
                } else if (n == 0) {
                    // End of file means the program has ended and no more text can come, so the
                    // answer is whatever done() says now.
                    return done();  // the program ended
                }
            }
        }
        return true;
    }

    // The log messages so far, without their date and time.
    std::vector<std::string> messages() const {
        // Only stamped lines count as messages. The stamp and its trailing space are stripped, and
        // any line without a stamp is skipped.
        static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
        std::vector<std::string> out;
        std::size_t start = 0;
        // A last line without its newline is left out until the newline arrives.
        for (std::size_t nl; (nl = Text.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::smatch m;
            const std::string line = Text.substr(start, nl - start);
            if (std::regex_search(line, m, stamp)) out.push_back(m.suffix().str());
        }
        return out;
    }
    bool hasMessage(const std::string& message) const {
        // Parses all of Text again on each call and looks for an exact match of a whole message.
        const auto all = messages();
        return std::find(all.begin(), all.end(), message) != all.end();
    }
};

// The pin of a key as libcurl takes it: "sha256//" and the base64 SHA-256 of its DER
// SubjectPublicKeyInfo.
std::string pinOf(EVP_PKEY* k) {
    unsigned char* der = nullptr;
    // With der null, i2d_PUBKEY allocates the buffer itself, so OPENSSL_free releases it below.
    const int n = i2d_PUBKEY(k, &der);
    EXPECT_GT(n, 0);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    EVP_Digest(der, static_cast<std::size_t>(n), digest, &digestLen, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    // Room for four characters per three bytes of the largest digest, plus a terminator. A SHA-256
    // digest of 32 bytes gives 11 groups, so 44 characters ending in one '=', the shape wrongPin
    // copies.
    unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    // The returned length excludes the terminator, so the string takes exactly the encoded
    // characters.
    const int len = EVP_EncodeBlock(base64, digest, static_cast<int>(digestLen));
    return "sha256//" + std::string(reinterpret_cast<char*>(base64), static_cast<std::size_t>(len));
}

// Writes the key as a PEM public key. The settings test uses this file both as a pinned key and as
// a CA file that holds no certificate.
std::string publicKeyPEM(EVP_PKEY* k) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, k);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

// A directory of its own for the test's files, removed at the end.
struct scratchDir {
    std::filesystem::path Path = std::filesystem::temp_directory_path() /
                                 ("qel-tls-test-" + std::to_string(::getpid()));
    scratchDir() { std::filesystem::create_directories(Path); }
    ~scratchDir() { std::filesystem::remove_all(Path); }
    std::string write(const std::string& name, const std::string& content) const {
        // Overwrites any file of that name. The late-CA test relies on this to create its file
        // after the miner has started.
        std::ofstream(Path / name, std::ios::binary) << content;
        return (Path / name).string();
    }
};

const std::string minerAddr = "qel1" + std::string(40, 'b');

THREADED_TEST(HttpsSettings, TheProgramTrustsItsCAFileAndChecksItsPinnedKeyWithEveryNode) {
    const authority root("pool root");
    const authority stranger("someone else");
    ASSERT_TRUE(root.K && root.C && stranger.K && stranger.C);
    const scratchDir dir;
    const std::string caFile = dir.write("pool-ca.pem", pemOf(root.C.get()));
    const std::string missing = (dir.Path / "no-such.pem").string();
    // Has the length and form of a SHA-256 pin but is not any node's key.
    const std::string wrongPin = "sha256//" + std::string(43, 'A') + "=";
    const std::string caSet = "TOV_QEL_CA_FILE=" + caFile;
    const std::string caLine = "CA file: " + caFile + " (in place of the system's authorities)";
    const std::string unverified = "SSL certificate problem: unable to get local issuer certificate";
    const std::string pinMismatch = "SSL: public key does not match pinned public key";

    struct settingsCase {
        const char* Name;
        bool OnBackup;  // the node is the backup of a main node that cannot be reached
        // Each node's own key and key file, known once it is made, go in as {pin} and {keyfile}.
        std::vector<std::string> Settings;
        std::vector<std::string> Lines;  // start-up lines the settings give, {pin} and {keyfile} too
        std::string Refusal;             // libcurl's reason for refusing the node; empty: accepted
    };
    const std::vector<settingsCase> cases = {
        {"the pool's authority in the CA file", false, {caSet}, {caLine}, ""},
        {"no CA file: the system's authorities", false, {}, {}, unverified},
        {"the right pin without the CA file", false, {"TOV_QEL_PINNED_KEY={pin}"}, {"pinned key: {pin}"}, unverified},
        {"the CA file and a wrong pin",
         false,
         {caSet, "TOV_QEL_PINNED_KEY=" + wrongPin},
         {caLine, "pinned key: " + wrongPin},
         pinMismatch},
        {"the CA file and the right pin among others",
         false,
         {caSet, "TOV_QEL_PINNED_KEY=" + wrongPin + ";{pin}"},
         {caLine, "pinned key: " + wrongPin + ";{pin}"},
         ""},
        {"the CA file and the right key file",
         false,
         {caSet, "TOV_QEL_PINNED_KEY={keyfile}"},
         {caLine, "pinned key: {keyfile}"},
         ""},
        {"a CA file that is not there",
         false,
         {"TOV_QEL_CA_FILE=" + missing},
         {"TOV_QEL_CA_FILE: cannot read \"" + missing +
          "\" (No such file or directory) - every https exchange will fail until it can be read"},
         "error setting certificate file: " + missing},
        {"a key file as the CA file",
         false,
         {"TOV_QEL_CA_FILE={keyfile}"},
         {"TOV_QEL_CA_FILE: \"{keyfile}\" holds no PEM certificate - every https exchange will fail until it holds "
          "one"},
         "error setting certificate file: {keyfile}"},
        {"a backup with the CA file and a wrong pin",
         true,
         {caSet, "TOV_QEL_PINNED_KEY=" + wrongPin},
         {caLine, "pinned key: " + wrongPin},
         pinMismatch},
        {"a backup with the CA file and the right pin",
         true,
         {caSet, "TOV_QEL_PINNED_KEY={pin}"},
         {caLine, "pinned key: {pin}"},
         ""},
    };

    // Every case runs at once, each against a node of its own.
    struct running {
        // Held through unique_ptr so each node keeps its address as runs grows, since its handlers
        // capture this.
        std::unique_ptr<tlsNode> Node;
        std::vector<std::string> Lines;
        std::string Refusal;
        std::unique_ptr<minerRun> Miner;
    };
    std::vector<running> runs;
    // Every node and miner is started before any is checked, so the cases' waits overlap.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const settingsCase& c = cases[i];
        running r;
        r.Node = std::make_unique<tlsNode>(root, "IP:127.0.0.1", easyJobJSON);
        const std::string pin = pinOf(r.Node->K.get());
        const std::string keyFile = dir.write("node-" + std::to_string(i) + "-key.pem", publicKeyPEM(r.Node->K.get()));
        // Replaces every placeholder occurrence with this node's own values. For example,
        // "TOV_QEL_PINNED_KEY={pin}" becomes "TOV_QEL_PINNED_KEY=sha256//" plus this node's
        // digest.
        auto fill = [&](std::string text) {
            for (const auto& [name, value] : {std::pair{"{pin}", pin}, std::pair{"{keyfile}", keyFile}}) {
                for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) {
                    text.replace(at, std::strlen(name), value);
                }
            }
            return text;
        };
        std::vector<std::string> settings;
        for (const auto& s : c.Settings) settings.push_back(fill(s));
        for (const auto& l : c.Lines) r.Lines.push_back(fill(l));
        // The refusal text is filled too, because the key-file case's reason names the file.
        r.Refusal = fill(c.Refusal);
        std::string main = r.Node->url();
        // For a backup case the main node is plain http on a closed port, and the TLS node becomes
        // the backup. The expected start-up lines then begin with the backup line.
        if (c.OnBackup) {
            main = "http://127.0.0.1:" + std::to_string(qeltest::closedPort());
            settings.push_back("TOV_QEL_BACKUP=" + r.Node->url());
            r.Lines.insert(r.Lines.begin(), "backup nodes: " + r.Node->url());
        }
        r.Miner = std::make_unique<minerRun>(std::vector<std::string>{"-node", main, "-addr", minerAddr}, settings);
        runs.push_back(std::move(r));
    }

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].Name);
        running& r = runs[i];
        minerRun& m = *r.Miner;
        // Waits for either start-up outcome before anything else is checked.
        ASSERT_TRUE(m.until([&] {
            return m.Text.find("connected - mining\n") != std::string::npos ||
                   m.Text.find("just leave it running\n") != std::string::npos;
        })) << m.Text;
        if (r.Refusal.empty()) {
            // The poll and the submission of a share, each on a connection of its own, pass.
            EXPECT_TRUE(m.until([&] { return r.Node->Submissions.load() > 0 && r.Node->Getworks.load() > 1; }))
                << m.Text;
        } else {
            // Each refused poll is a line, and the node never sees a request.
            const std::string failed = "getwork failed: Get \"" + r.Node->url() + "/getwork?addr=" + minerAddr +
                                       "\": " + r.Refusal + " (retrying)";
            EXPECT_TRUE(m.until([&] { return m.hasMessage(failed); })) << "no line " << failed << " in\n" << m.Text;
            EXPECT_EQ(r.Node->Getworks.load(), 0);
        }
        // The settings' lines come after the settings line and before the first fetch's.
        const std::vector<std::string> messages = m.messages();
        // At least three kinds of message are needed: the settings line, the expected lines, and
        // the first fetch's line.
        ASSERT_GE(messages.size(), r.Lines.size() + 2) << m.Text;
        EXPECT_TRUE(messages[0].starts_with("mode: pplns | node: ")) << messages[0];
        // The expected lines must follow the settings line exactly, in order, with nothing between
        // them.
        EXPECT_EQ(std::vector<std::string>(messages.begin() + 1, messages.begin() + 1 + r.Lines.size()), r.Lines);
        const std::string& first = messages[1 + r.Lines.size()];
        // A backup case always starts on an unreachable main node, and a refused node is not
        // reachable either, so both begin with the not-reachable line.
        if (cases[i].OnBackup || !r.Refusal.empty()) {
            EXPECT_TRUE(first.starts_with("node not reachable yet (")) << first;
        } else {
            EXPECT_EQ(first, "connected - mining");
        }
    }
}

THREADED_TEST(HttpsSettings, ACAFileThatCannotBeReadAtStartIsUsedOnceItCanBe) {
    const authority root("pool root");
    const scratchDir dir;
    tlsNode node(root, "IP:127.0.0.1");
    const std::string caFile = (dir.Path / "late-ca.pem").string();
    // Only the path is given; no file exists there when the miner starts.
    minerRun m({"-node", node.url(), "-addr", minerAddr}, {"TOV_QEL_CA_FILE=" + caFile});
    const std::string failed = "getwork failed: Get \"" + node.url() + "/getwork?addr=" + minerAddr +
                               "\": error setting certificate file: " + caFile + " (retrying)";
    ASSERT_TRUE(m.until([&] { return m.hasMessage(failed); })) << m.Text;
    // While the file cannot be read, every poll fails before any request reaches the node.
    EXPECT_EQ(node.Getworks.load(), 0);
    // Never the system's authorities in its place: the file, once there, is what verifies.
    dir.write("late-ca.pem", pemOf(root.C.get()));
    // The next poll after the file appears reads it and reaches the node.
    EXPECT_TRUE(m.until([&] { return node.Getworks.load() > 0; })) << m.Text;
}

}  // namespace
