/*
 * Checks the digest function against the known digests of the empty input and of "abc". It then
 * tests the pin's decisions on arbitrary byte strings, since only their digest is compared.
 */
#include "connection/pinning/pinning.h"

#include <gtest/gtest.h>

#include <string_view>

namespace lumivane {
namespace {

std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(Sha256, KnownDigests) {
    const auto empty = sha256({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(to_hex(*empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const auto abc = sha256(bytes_of("abc"));
    ASSERT_TRUE(abc);
    EXPECT_EQ(to_hex(*abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Only the digest decides, so any byte string stands in for a certificate.
constexpr std::string_view kCertificate = "DER bytes of an expired certificate for another name";

TEST(PinnedCertificate, AcceptsMatchingDigest) {
    PinnedCertificate pinned(*sha256(bytes_of(kCertificate)));
    EXPECT_TRUE(pinned.verify_certificate(bytes_of(kCertificate)));
    EXPECT_FALSE(pinned.mismatched());
}

TEST(PinnedCertificate, DigestDifferingInOneByteIsAMismatch) {
    Fingerprint pin = *sha256(bytes_of(kCertificate));
    // Flipping the lowest bit of the last byte gives a pin that differs from the real digest in
    // exactly one bit.
    pin[31] ^= 0x01;
    PinnedCertificate pinned(pin);
    EXPECT_FALSE(pinned.mismatched());
    EXPECT_FALSE(pinned.verify_certificate(bytes_of(kCertificate)));
    EXPECT_TRUE(pinned.mismatched());
    EXPECT_EQ(pinned.fingerprint(), pin);
}

// A mismatch followed by a match: the match is accepted, yet mismatched() stays true because the
// flag is never reset.
TEST(PinnedCertificate, MismatchStaysForTheAttempt) {
    PinnedCertificate pinned(*sha256(bytes_of(kCertificate)));
    EXPECT_FALSE(pinned.verify_certificate(bytes_of("another certificate")));
    EXPECT_TRUE(pinned.verify_certificate(bytes_of(kCertificate)));
    EXPECT_TRUE(pinned.mismatched());
}

}  // namespace
}  // namespace lumivane
