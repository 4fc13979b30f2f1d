#include "connection/quic/certificate.h"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include "connection/pinning/pinning.h"

namespace lumivane::quic {
namespace {

std::vector<std::uint8_t> der_of(const std::string& pem) {
    const gnutls_datum_t text{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                              static_cast<unsigned>(pem.size())};
    gnutls_datum_t der{nullptr, 0};
    EXPECT_EQ(gnutls_pem_base64_decode2("CERTIFICATE", &text, &der), 0);
    std::vector<std::uint8_t> bytes(der.data, der.data + der.size);
    gnutls_free(der.data);
    return bytes;
}

TEST(Certificate, FingerprintIsTheDigestOfTheDerAndEachKeyIsNew) {
    auto first = generate_certificate();
    auto second = generate_certificate();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(first->private_key_pem, second->private_key_pem);
    EXPECT_NE(first->private_key_pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

    auto fingerprint = certificate_fingerprint(first->certificate_pem);
    ASSERT_TRUE(fingerprint) << fingerprint.error();
    EXPECT_EQ(*fingerprint, *sha256(der_of(first->certificate_pem)));
    EXPECT_NE(*fingerprint, *certificate_fingerprint(second->certificate_pem));
}

TEST(Certificate, KeyBelongsToTheCertificate) {
    auto identity = generate_certificate();
    ASSERT_TRUE(identity);
    gnutls_certificate_credentials_t credentials;
    ASSERT_EQ(gnutls_certificate_allocate_credentials(&credentials), 0);
    const gnutls_datum_t certificate{
        reinterpret_cast<unsigned char*>(identity->certificate_pem.data()),
        static_cast<unsigned>(identity->certificate_pem.size())};
    const gnutls_datum_t key{reinterpret_cast<unsigned char*>(identity->private_key_pem.data()),
                             static_cast<unsigned>(identity->private_key_pem.size())};
    EXPECT_EQ(
        gnutls_certificate_set_x509_key_mem(credentials, &certificate, &key, GNUTLS_X509_FMT_PEM),
        0);
    gnutls_certificate_free_credentials(credentials);
}

TEST(Certificate, BadInputsFailWithText) {
    EXPECT_FALSE(certificate_fingerprint("not a certificate"));
    auto missing = read_certificate_files("/nonexistent/cert.pem", "/nonexistent/key.pem");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("/nonexistent/cert.pem"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace lumivane::quic
