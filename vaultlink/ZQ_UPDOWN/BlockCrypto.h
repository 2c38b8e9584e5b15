#pragma once
// Block-file encryption and the session's transfer key: the random client key of the key
// handshake, the derivation of the key that opens the service's key text, and AES-256-CBC
// (PKCS#7 padding) of whole block files with the fixed block-file IV.
//
// ".aesup" marks an encrypted block file made for upload; ".aesdown" a decrypted copy of a
// downloaded block and the merge file of a download.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "vaultlink/GLobalData.h"
#include "vaultlink/VaultlinkApi.h"

struct evp_cipher_ctx_st;

namespace KAesFileZQ3 {

extern VAULTLINK_API const wchar_t kAesUpSuffix[];    // L".aesup"
extern VAULTLINK_API const wchar_t kAesDownSuffix[];  // L".aesdown"

// 32 characters drawn at random (OpenSSL's generator) from the client-key alphabet; empty
// when no random bytes can be had.
VAULTLINK_API std::string GenRandomClientKey();

// The first n byte values of hex, two digits each, into out. False (out partly written) when
// the text holds fewer than 2n characters or a character that is not a hex digit.
VAULTLINK_API bool hex_to_bytes(const std::string& hex, std::size_t n, unsigned char* out);

// 40 lower-case hex digits of the SHA-1 of a zero-terminated text.
VAULTLINK_API std::string sha1_hex_of_text(const char* text);

// Mixes two 40-digit SHA-1 texts into a 32-character key; out receives 32 characters and a
// terminating zero.
VAULTLINK_API void mix_key_digests(const char* d1, const char* d2, char out[33]);

// The 32-character key that opens the record's serverKey.
VAULTLINK_API std::string derive_key_from_key_info(const UsrEncryptKeyInfo_t& info);

// AES-256-CBC of a buffer in memory; false on any cipher failure (a wrong key shows as a
// padding failure when decrypting).
VAULTLINK_API bool aes256cbc_encrypt_buffer(const unsigned char* key, const unsigned char* iv, const unsigned char* data,
                                            std::size_t size, std::string& out);
VAULTLINK_API bool aes256cbc_decrypt_buffer(const unsigned char* key, const unsigned char* iv, const unsigned char* data,
                                            std::size_t size, std::string& out);

// Decrypts half the text's length in bytes of hex digits; empty on any failure (empty text,
// missing key or IV, a bad digit, a cipher failure).
VAULTLINK_API std::string aes256cbc_decrypt_hex(const unsigned char* key, const unsigned char* iv, const std::string& hex);

// The transfer key of a record: the serverKey decrypted with the derived key (its first 16
// characters as IV). Fails for a decrypted key shorter than 32 bytes. key16: its first 16.
VAULTLINK_API bool get_transfer_key(const UsrEncryptKeyInfo_t& info, std::string& key, std::string& key16);

// Encrypts (decrypts) the whole source into the destination with the first 32 bytes of key and
// the block-file IV, and closes both files (either may be null). False when reading, the cipher
// or writing failed.
VAULTLINK_API bool aes256cbc_encrypt_file(const std::string& key, FILE* source, FILE* destination);
VAULTLINK_API bool aes256cbc_decrypt_file(const std::string& key, FILE* source, FILE* destination);

// AES-256-CBC with the block-file IV, fed in pieces: the same bytes as the whole-file functions.
class VAULTLINK_API BlockFileCipher {
public:
    // Output of a step is at most its input plus this.
    static constexpr std::size_t kSlack = 16;

    BlockFileCipher();
    ~BlockFileCipher();
    BlockFileCipher(const BlockFileCipher&) = delete;
    BlockFileCipher& operator=(const BlockFileCipher&) = delete;

    // False for a key shorter than 32 bytes or a cipher failure.
    bool start(bool encrypt, const std::string& key);
    // out has room for size + kSlack bytes; written receives how many it got.
    bool update(const unsigned char* in, std::size_t size, unsigned char* out, std::size_t& written);
    // The last output (at most kSlack bytes): the padding when encrypting; false for a damaged
    // padding (or a wrong key) when decrypting.
    bool finish(unsigned char* out, std::size_t& written);

private:
    struct Free {
        void operator()(evp_cipher_ctx_st* ctx) const;
    };
    std::unique_ptr<evp_cipher_ctx_st, Free> m_ctx;
};

// Receives each piece of cipher text as it is made.
using CipherSink = std::function<void(const unsigned char* data, std::size_t size)>;

// Encrypts the next size bytes of source into a new block file destination with the record's
// transfer key, in pieces that also go to sink (when set). False when the key, reading, the
// cipher or writing failed; the destination is then removed.
VAULTLINK_API bool encrypt_block_range(FILE* source, std::uint64_t size, const std::wstring& destination,
                                       const UsrEncryptKeyInfo_t& info, const CipherSink& sink);

// Encrypts (decrypts) a block file into destination with the record's transfer key. On failure
// the destination is removed, so that no half-made block file is left.
VAULTLINK_API bool encrypt_block_file(const std::wstring& source, const std::wstring& destination,
                                      const UsrEncryptKeyInfo_t& info);
VAULTLINK_API bool decrypt_block_file(const std::wstring& source, const std::wstring& destination,
                                      const UsrEncryptKeyInfo_t& info);

}  // namespace KAesFileZQ3
