/*
 * Decides whether an installer carries a valid Ed25519 signature. VerifyInstaller reads the
 * installer and its signature file whole into memory and passes them to Verify, which decodes the
 * hexadecimal key and lets OpenSSL check the bytes. Malformed keys, wrong lengths and OpenSSL
 * errors all end as a plain false.
 */
#include "corvane/Upgrade/UpdateSignature.h"

#include <openssl/evp.h>

#include <memory>

#include "common/StrHelper.h"
#include "corvane/AppSettings.h"
#include "platform/folders.h"

namespace update_signature {

namespace {

const char kBuiltInPublicKey[] = "1d42a90d3fe9d06812881ab7a21ff9bcc4cde12a5dc064f18401da2cee3e26f5";
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

// Takes both letter cases; "4f" gives 4 * 16 + 15 = 79. Empty text succeeds with no bytes, which
// Verify then refuses by length. After a failure the output may hold the bytes decoded so far.
bool HexToBytes(const std::string& hex, std::string* bytes) {
    if (hex.size() % 2 != 0) return false;
    bytes->clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int value = 0;
        for (std::size_t j = i; j < i + 2; ++j) {
            const char c = hex[j];
            const int digit = c >= '0' && c <= '9' ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return false;
            value = value * 16 + digit;
        }
        bytes->push_back(static_cast<char>(value));
    }
    return true;
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::string PublicKeyHex() {
    const std::wstring configured = CAppSettings::GetInstance().GetStringValue(kPublicKeySetting);
    // A malformed setting does not fall back to the built-in key; Verify then refuses every
    // signature.
    return configured.empty() ? kBuiltInPublicKey : ToUtf8(configured);
}

bool Verify(const std::string& data, const std::string& signature, const std::string& public_key_hex) {
    std::string key;
    if (signature.size() != kSignatureBytes || !HexToBytes(public_key_hex, &key) || key.size() != kKeyBytes)
        return false;
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing and takes the message in one call.
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Only 1 means valid; 0 and negative results are a mismatch or an error, so a plain truth test
    // would accept errors.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// The error pointer must not be null; it is written on failure only.
bool VerifyInstaller(const std::string& installer, const std::string& public_key_hex, std::string* error) {
    std::string data, signature;
    if (platform::ReadFileBytes(installer, &data) != 0) {
        *error = "installer unreadable";
        return false;
    }
    if (platform::ReadFileBytes(installer + kSignatureSuffix, &signature) != 0) {
        *error = "installer not signed";
        return false;
    }
    if (!Verify(data, signature, public_key_hex)) {
        *error = "installer signature invalid";
        return false;
    }
    return true;
}

}  // namespace update_signature
