#include "connection/quic/certificate.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "connection/pinning/pinning.h"

namespace lumivane::quic {
namespace {

struct CrtDeleter {
    void operator()(gnutls_x509_crt_int* crt) const { gnutls_x509_crt_deinit(crt); }
};
struct KeyDeleter {
    void operator()(gnutls_x509_privkey_int* key) const { gnutls_x509_privkey_deinit(key); }
};
using CrtPtr = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;
using KeyPtr = std::unique_ptr<gnutls_x509_privkey_int, KeyDeleter>;

struct Datum {
    gnutls_datum_t value{nullptr, 0};
    ~Datum() { gnutls_free(value.data); }
    std::string text() const {
        return std::string(reinterpret_cast<const char*>(value.data), value.size);
    }
};

std::string failure(const char* what, int rc) {
    return std::string(what) + ": " + gnutls_strerror(rc);
}

Result<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail("cannot read " + path + ": " + std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return fail("cannot read " + path);
    }
    return text.str();
}

}  // namespace

Result<CertificateAndKey> generate_certificate(std::string_view common_name) {
    gnutls_x509_privkey_t raw_key = nullptr;
    if (int rc = gnutls_x509_privkey_init(&raw_key); rc < 0) {
        return fail(failure("key", rc));
    }
    KeyPtr key(raw_key);
    if (int rc = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                              GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
        rc < 0) {
        return fail(failure("key generation", rc));
    }

    gnutls_x509_crt_t raw_crt = nullptr;
    if (int rc = gnutls_x509_crt_init(&raw_crt); rc < 0) {
        return fail(failure("certificate", rc));
    }
    CrtPtr crt(raw_crt);

    // A positive 16-byte serial: random, with the top bit clear so that DER keeps it positive.
    std::array<unsigned char, 16> serial{};
    if (int rc = gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()); rc < 0) {
        return fail(failure("serial number", rc));
    }
    serial[0] &= 0x7f;
    serial[0] |= 0x01;

    const std::string name(common_name);
    const std::time_t now = std::time(nullptr);
    const struct {
        const char* what;
        int rc;
    } steps[] = {
        {"version", gnutls_x509_crt_set_version(crt.get(), 3)},
        {"serial number", gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size())},
        // An hour back tolerates clocks that are slightly behind.
        {"activation time", gnutls_x509_crt_set_activation_time(crt.get(), now - 3600)},
        {"expiration time",
         gnutls_x509_crt_set_expiration_time(crt.get(), GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION)},
        {"subject", gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0,
                                                  name.data(), name.size())},
        {"subject alternative name",
         gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, name.data(),
                                              name.size(), GNUTLS_FSAN_SET)},
        {"basic constraints", gnutls_x509_crt_set_basic_constraints(crt.get(), 0, -1)},
        {"key usage", gnutls_x509_crt_set_key_usage(crt.get(), GNUTLS_KEY_DIGITAL_SIGNATURE)},
        {"key purpose",
         gnutls_x509_crt_set_key_purpose_oid(crt.get(), GNUTLS_KP_TLS_WWW_SERVER, 0)},
        {"public key", gnutls_x509_crt_set_key(crt.get(), key.get())},
        {"signature", gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0)},
    };
    for (const auto& step : steps) {
        if (step.rc < 0) {
            return fail(failure(step.what, step.rc));
        }
    }

    Datum certificate_pem;
    if (int rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_PEM, &certificate_pem.value);
        rc < 0) {
        return fail(failure("certificate export", rc));
    }
    Datum key_pem;
    if (int rc = gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_PEM, nullptr,
                                                   GNUTLS_PKCS_PLAIN, &key_pem.value);
        rc < 0) {
        return fail(failure("key export", rc));
    }
    return CertificateAndKey{certificate_pem.text(), key_pem.text()};
}

Result<Fingerprint> certificate_fingerprint(std::string_view certificate_pem) {
    gnutls_x509_crt_t raw_crt = nullptr;
    if (int rc = gnutls_x509_crt_init(&raw_crt); rc < 0) {
        return fail(failure("certificate", rc));
    }
    CrtPtr crt(raw_crt);
    const gnutls_datum_t pem{
        reinterpret_cast<unsigned char*>(const_cast<char*>(certificate_pem.data())),
        static_cast<unsigned>(certificate_pem.size())};
    if (int rc = gnutls_x509_crt_import(crt.get(), &pem, GNUTLS_X509_FMT_PEM); rc < 0) {
        return fail(failure("certificate", rc));
    }
    Datum der;
    if (int rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &der.value); rc < 0) {
        return fail(failure("certificate export", rc));
    }
    return sha256({der.value.data, der.value.size});
}

Result<CertificateAndKey> read_certificate_files(const std::string& certificate_path,
                                                 const std::string& private_key_path) {
    auto certificate = read_file(certificate_path);
    if (!certificate) {
        return fail(std::move(certificate).error());
    }
    auto key = read_file(private_key_path);
    if (!key) {
        return fail(std::move(key).error());
    }
    return CertificateAndKey{std::move(*certificate), std::move(*key)};
}

}  // namespace lumivane::quic
