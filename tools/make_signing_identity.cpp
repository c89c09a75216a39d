// Makes a demo signing identity for sign-bundle: a root certificate authority (once per output
// folder, or the one given) and a leaf certificate whose subject's organisational unit is the team.
// Writes DIR/TEAMID.pem and DIR/TEAMID-key.pem, and DIR/root.pem with DIR/root-key.pem when it makes
// the root; a root already in DIR is used again.
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <utility>
#include <vector>

#include "tools/openssl_support.h"
#include "tools/tool_support.h"

namespace {

using tools::Failure;
namespace fs = tools::fs;
namespace openssl = tools::openssl;

constexpr std::string_view usage =
    "make-signing-identity --out DIR --team TEAMID [--root-key ROOT-KEY.pem --root-cert ROOT.pem]";
// 10 * 365 days is 315360000 seconds, which fits a 32-bit long. Leap days are not counted, so the
// period ends slightly short of ten calendar years.
constexpr long validSeconds = 10L * 365 * 24 * 60 * 60;

openssl::Key newKey() {
    openssl::Key key(EVP_EC_gen("P-256"));
    if (!key) throw Failure("cannot make a key: " + openssl::lastError());
    return key;
}

// Builds the extension from OpenSSL's configuration text. The context supplies the two
// certificates from which values such as "hash" and "keyid:always" are computed, so the subject's
// public key must be set already. X509_add_ext stores a copy, which is why the local extension is
// still freed here; -1 appends it after those present.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    const std::unique_ptr<X509_EXTENSION, openssl::Release<X509_EXTENSION_free>> extension(
        X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1)
        throw Failure("cannot add a certificate extension: " + openssl::lastError());
}

// A certificate for subjectKey with these subject entries (name, value), signed by issuerKey under
// issuer's name, or self-signed when issuer is null.
openssl::Certificate makeCertificate(const std::vector<std::pair<std::string, std::string>>& subject,
                                     EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey) {
    openssl::Certificate certificate(X509_new());
    const std::unique_ptr<BIGNUM, openssl::Release<BN_free>> serial(BN_new());
    // The serial has at most 63 random bits, so it is never negative and fits in 8 bytes. Validity
    // starts an hour in the past, so that a machine whose clock runs slightly behind accepts a new
    // certificate. X509_set_pubkey takes its own reference, and the caller keeps its key.
    if (!certificate || !serial || X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
        BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) ||
        !X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60L * 60) ||
        !X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validSeconds) ||
        X509_set_pubkey(certificate.get(), subjectKey) != 1)
        throw Failure("cannot make a certificate: " + openssl::lastError());

    // This pointer leads into the certificate, so adding entries changes its subject in place;
    // they keep the order of the given list.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    for (const auto& [field, value] : subject)
        if (X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) != 1)
            throw Failure("cannot name a certificate: " + openssl::lastError());
    // A root is its own signer. Its issuer name is copied from its subject, which therefore has to
    // be complete by now.
    X509* signer = issuer ? issuer : certificate.get();
    if (X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer)) != 1)
        throw Failure("cannot name a certificate's issuer: " + openssl::lastError());

    // The leaf may sign data but not issue certificates; the root may sign only certificates and
    // revocation lists.
    if (issuer) {
        addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(certificate.get(), signer, NID_key_usage, "critical,digitalSignature");
    } else {
        addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // The order matters for a root: "keyid:always" takes the issuer's subject key identifier, and
    // there the issuer is this very certificate, so that identifier must have been added first.
    addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    addExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always");

    // Signing comes last because the signature covers everything set above. X509_sign returns the
    // signature's length, so success is a positive number, not just 1.
    if (X509_sign(certificate.get(), issuerKey, EVP_sha256()) <= 0)
        throw Failure("cannot sign a certificate: " + openssl::lastError());
    return certificate;
}

std::string pemOf(X509* certificate) {
    const openssl::Bio out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509(out.get(), certificate) != 1)
        throw Failure("cannot encode a certificate: " + openssl::lastError());
    return openssl::contentsOf(out.get());
}

// No cipher is given, so the PEM text is not encrypted; main writes it to files with mode 0600.
std::string pemOf(EVP_PKEY* key) {
    const openssl::Bio out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw Failure("cannot encode a key: " + openssl::lastError());
    return openssl::contentsOf(out.get());
}

}  // namespace

int main(int argc, char** argv) {
    return tools::runMain("make-signing-identity", usage, [&] {
        const tools::Options options(tools::argumentsOf(argc, argv),
                                     {"--out", "--team", "--root-key", "--root-cert"}, {}, 0);
        const fs::path out = options.required("--out");
        const std::string& team = options.required("--team");
        if (!tools::isTeamIdentifier(team))
            throw tools::UsageError("a team identifier is exactly 10 of A-Z and 0-9");
        // Both or neither: one option alone would pair a given file with a default one in the
        // output folder.
        if (options.has("--root-key") != options.has("--root-cert"))
            throw tools::UsageError("--root-key and --root-cert go together");
        fs::create_directories(out);

        fs::path rootKeyFile = options.value("--root-key", (out / "root-key.pem").string());
        fs::path rootFile = options.value("--root-cert", (out / "root.pem").string());
        // A root is made only when neither file exists. If just one of them is there, nothing is
        // overwritten and the loading below has to cope with the pair as it stands.
        if (!options.has("--root-key") && !fs::exists(rootKeyFile) && !fs::exists(rootFile)) {
            const openssl::Key key = newKey();
            const openssl::Certificate root = makeCertificate(
                {{"O", "Tavrino Demo"}, {"CN", "Tavrino Demo Code Signing Root"}}, key.get(), nullptr, key.get());
            tools::replaceFile(rootKeyFile, pemOf(key.get()), fs::perms(0600));
            tools::replaceFile(rootFile, pemOf(root.get()), fs::perms(0644));
        }
        // A root made just now is read back from its files too, so new, reused and given roots
        // pass the same checks.
        const openssl::Key rootKey = openssl::loadPrivateKey(rootKeyFile);
        const openssl::Certificate root = openssl::loadCertificate(rootFile);
        // With a mismatched pair the leaf would carry a signature that the root certificate's
        // public key cannot verify.
        if (X509_check_private_key(root.get(), rootKey.get()) != 1)
            throw Failure(rootKeyFile.string() + " is not the key of " + rootFile.string());

        // The leaf gets a fresh key on every run, so a second run for team ABCDE12345 replaces
        // both ABCDE12345-key.pem and ABCDE12345.pem, while the root stays.
        const openssl::Key key = newKey();
        const openssl::Certificate leaf = makeCertificate(
            {{"O", "Tavrino Demo"}, {"OU", team}, {"CN", "Demo Developer (" + team + ")"}}, key.get(), root.get(),
            rootKey.get());
        tools::replaceFile(out / (team + "-key.pem"), pemOf(key.get()), fs::perms(0600));
        tools::replaceFile(out / (team + ".pem"), pemOf(leaf.get()), fs::perms(0644));
        return 0;
    });
}
