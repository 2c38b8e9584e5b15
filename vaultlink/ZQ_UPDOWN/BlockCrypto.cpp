/*
 * Turns a record into a transfer key and runs AES-256-CBC over buffers and block files. The
 * record's fields are written into two texts, each text is hashed, and the two digests are mixed
 * into a 32-character key. get_transfer_key opens serverKey with that key, and what comes out
 * encrypts or decrypts the block files. File work goes through CipherStream, which drives a
 * BlockFileCipher in the order start, update for each piece, finish. Buffer work goes through
 * RunCipher with an IV given by the caller, while files use the fixed block-file IV.
 */
#include "vaultlink/ZQ_UPDOWN/BlockCrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/PathHelper.h"
#include "common/StrHelper.h"
#include "common/Tools.h"
#include "vaultlink/FileHelper.h"
#include "vaultlink/ZQ_UPDOWN/BlockCipherParams.h"

namespace KAesFileZQ3 {

const wchar_t kAesUpSuffix[] = L".aesup";
const wchar_t kAesDownSuffix[] = L".aesdown";

namespace {

using namespace params;

constexpr std::size_t kDigestHexLength = 40;
constexpr int kSymbolCount = 12;
// sizeof counts the terminating zero of a literal, hence the - 1 here and below. mix_key_digests
// indexes kMixSymbols modulo kSymbolCount, so a shorter set would let a zero byte or worse into
// the key.
static_assert(sizeof(kMixSymbols) - 1 == kSymbolCount, "twelve symbols");
static_assert(sizeof(kClientKeyAlphabet) - 1 == 74, "74 client-key characters");
static_assert(sizeof(kBlockFileIv) - 1 == kAesIvBytes, "16-byte block-file IV");

// Non-negative remainder, also for negative table entries.
int PosMod(long long value, int modulus) {
    // The % operator keeps the sign of the dividend: -13 % 40 is -13, which becomes 27 here and so
    // is a usable index.
    long long r = value % modulus;
    return static_cast<int>(r < 0 ? r + modulus : r);
}

// Takes both letter cases; -1 marks any other character and must be tested before the value is
// used.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Wipes a key text when it goes out of scope.
struct KeyWiper {
    // Held by reference, so the wipe covers whatever the string holds at the end of the scope,
    // including text assigned after the wiper was made. Declare the wiper after its string, so
    // that it is destroyed first.
    std::string& text;
    ~KeyWiper() {
        if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    }
};

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// One-shot cipher for a buffer. out is emptied first and filled only on success, so a failed call
// never leaves half a result. data may be null only when size is 0.
bool RunCipher(bool encrypt, const unsigned char* key, const unsigned char* iv, const unsigned char* data,
               std::size_t size, std::string& out) {
    out.clear();
    if (!key || !iv || (!data && size > 0)) return false;
    // OpenSSL takes and returns lengths as int; the margin of 32 keeps size plus padding within
    // that range.
    if (size > static_cast<std::size_t>(INT32_MAX) - 32) return false;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1) return false;
    // Padding adds 1 to 16 bytes when encrypting: 32 bytes of input become 48, and the 32 spare
    // bytes cover that.
    std::string buffer(size + 32, '\0');
    unsigned char* dst = reinterpret_cast<unsigned char*>(&buffer[0]);
    int updated = 0;
    // Gives the cipher a real address when there is no input. Encrypting nothing still yields one
    // 16-byte block of padding.
    static const unsigned char kNothing = 0;
    if (EVP_CipherUpdate(ctx.get(), dst, &updated, size ? data : &kNothing, static_cast<int>(size)) != 1) return false;
    int finished = 0;
    // When decrypting, a wrong key usually shows up here as bad padding. By then the buffer
    // already holds output of the update step, so it is wiped before it is freed.
    if (EVP_CipherFinal_ex(ctx.get(), dst + updated, &finished) != 1) {
        OPENSSL_cleanse(&buffer[0], buffer.size());
        return false;
    }
    buffer.resize(static_cast<std::size_t>(updated + finished));
    out.swap(buffer);
    return true;
}

// Bytes read per cipher step of a file.
constexpr std::size_t kCipherPieceBytes = 65536;

// Runs at most limit bytes (UINT64_MAX: the rest) of source through the cipher into destination
// in pieces, handing each output piece to sink. Closes neither file.
bool CipherStream(bool encrypt, const std::string& key, FILE* source, std::uint64_t limit, FILE* destination,
                  const CipherSink& sink) {
    BlockFileCipher cipher;
    bool ok = source && destination && cipher.start(encrypt, key);
    // update can release bytes held back from the piece before, so the output buffer is kSlack
    // larger than the input buffer.
    std::vector<unsigned char> in(kCipherPieceBytes);
    std::vector<unsigned char> out(kCipherPieceBytes + BlockFileCipher::kSlack);
    auto emit = [&](std::size_t n) {
        if (n == 0) return true;
        // The sink gets a piece before it is written, so it may have seen bytes of a run that then
        // fails; its findings count only when the whole run succeeds.
        if (sink) sink(out.data(), n);
        return std::fwrite(out.data(), 1, n, destination) == n;
    };
    std::uint64_t left = limit;
    while (ok && left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
        const std::size_t got = std::fread(in.data(), 1, want, source);
        if (got == 0) {
            // End of file is the normal end when there is no limit. With a limit it means the
            // source held fewer bytes than asked for, which is a failure.
            ok = std::ferror(source) == 0 && limit == UINT64_MAX;
            break;
        }
        // Without a limit, left stays at UINT64_MAX and the loop ends by end of file or by a
        // failure.
        if (limit != UINT64_MAX) left -= got;
        std::size_t written = 0;
        ok = cipher.update(in.data(), got, out.data(), written) && emit(written);
    }
    std::size_t written = 0;
    // Runs also when no byte was read, so an empty source encrypts to a single block of padding.
    if (ok) ok = cipher.finish(out.data(), written) && emit(written);
    OPENSSL_cleanse(in.data(), in.size());
    OPENSSL_cleanse(out.data(), out.size());
    return ok;
}

// Takes over both files and closes them on success and failure alike; callers must not touch them
// afterwards.
bool CipherFile(bool encrypt, const std::string& key, FILE* source, FILE* destination) {
    bool ok = CipherStream(encrypt, key, source, UINT64_MAX, destination, CipherSink());
    if (source) std::fclose(source);
    // fclose writes out what stdio still buffers, so an error here means that the destination is
    // incomplete.
    if (destination && std::fclose(destination) != 0) ok = false;
    return ok;
}

// The source is opened first, so a source that can't be opened leaves an existing destination as
// it was.
bool CipherBlockFile(bool encrypt, const std::wstring& source, const std::wstring& destination,
                     const UsrEncryptKeyInfo_t& info) {
    FILE* in = OpenLocalFileNoFollow(source);
    if (!in) return false;
    FILE* out = OpenLocalFile(destination, "wb");
    if (!out) {
        std::fclose(in);
        return false;
    }
    std::string key;
    std::string key16;
    KeyWiper wipe{key};
    KeyWiper wipe16{key16};
    bool ok = get_transfer_key(info, key, key16);
    // Each file is closed exactly once: by the aes256cbc_*_file call when there is a key, by the
    // else branch when there is none. The destination is removed after that.
    if (ok) {
        ok = encrypt ? aes256cbc_encrypt_file(key, in, out) : aes256cbc_decrypt_file(key, in, out);
    } else {
        std::fclose(in);
        std::fclose(out);
    }
    if (!ok) FileHelper::remove(destination);
    return ok;
}

}  // namespace

std::string GenRandomClientKey() {
    constexpr std::size_t kAlphabet = sizeof(kClientKeyAlphabet) - 1;
    // Bytes at or above this bound would favour the first characters; they are drawn again.
    constexpr unsigned kBound = 256 - 256 % kAlphabet;
    std::string key;
    key.reserve(kClientKeyLength);
    unsigned char pool[64];
    while (key.size() < kClientKeyLength) {
        if (RAND_bytes(pool, sizeof(pool)) != 1) return std::string();
        for (unsigned char b : pool) {
            // 256 % 74 is 34, so the bound is 222, which is 3 * 74: each character is reached by
            // exactly three byte values. Bytes 222 to 255 are skipped, and a new pool is drawn if
            // 64 bytes did not give 32 characters.
            if (b >= kBound) continue;
            key.push_back(kClientKeyAlphabet[b % kAlphabet]);
            if (key.size() == kClientKeyLength) break;
        }
    }
    OPENSSL_cleanse(pool, sizeof(pool));
    return key;
}

bool hex_to_bytes(const std::string& hex, std::size_t n, unsigned char* out) {
    // Halving the length instead of doubling n avoids an overflow for a huge n. Characters after
    // the first 2n are not looked at.
    if (!out || hex.size() / 2 < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const int hi = HexValue(hex[2 * i]);
        const int lo = HexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // "4f" gives 4 * 16 + 15 = 79.
        out[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

std::string sha1_hex_of_text(const char* text) {
    return text ? Tools::GetBufferSha1(text, std::strlen(text)) : Tools::GetBufferSha1(nullptr, 0);
}

// Even places of the key come from d1 and odd places from d2, 16 each. The sum is not cleared
// between the two loops, so the second digest's letters depend on the first one's digits. The
// result must match the other side of the exchange character for character, so any change of order
// or reset gives a key that no longer opens serverKey.
void mix_key_digests(const char* d1, const char* d2, char out[33]) {
    const int len1 = static_cast<int>(std::strlen(d1));
    const int len2 = static_cast<int>(std::strlen(d2));
    // Also supplies the terminating zero, and leaves an empty text when a digest is empty.
    std::memset(out, 0, 33);
    if (len1 == 0 || len2 == 0) return;
    int digits = 0;
    int sum = 0;
    for (int k = 0; k < 16; ++k) {
        char c = d1[PosMod(kMixTable[k], len1)];
        if (c >= '0' && c <= '9') {
            const int d = c - '0';
            ++digits;
            sum += d;
            // The third digit is tested before the sum: it becomes a letter even when the sum is
            // over the bound, and the sum then runs on. A 5 gives 'A' + 12, which is 'M'.
            if (digits == 3) {
                c = static_cast<char>('A' + (d + kDigitLetterOffset) % 26);
                digits = 0;
            } else if (sum > kDigitSumBound) {
                // With 5 at k = 0 and 9 at k = 1 the sum is 14; 9 - 13 = -4 becomes 8, so the
                // symbol is '='. The count of digits is not reset here.
                c = kMixSymbols[PosMod(static_cast<long long>(d) + kMixTable[k], kSymbolCount)];
                sum = 0;
            }
        }
        out[2 * k] = c;
    }
    for (int k = 0; k < 16; ++k) {
        const int pos = 2 * k + 1;
        const int back = PosMod(kMixTable[k], len2);
        // Counts from the end of d2: entry 7 with 40 digits reads index 33. The outer PosMod turns
        // a step of 0 into index 0 instead of the terminating zero.
        char c = d2[PosMod(len2 - back, len2)];
        if (c >= 'a' && c <= 'z') {
            sum += c - 'a' + 1;
            // The bound grows from 6 at place 1 to 13 at place 31. At place 1, an 'f' met with a
            // sum of 0 just reaches 6 and becomes 'A' + (5 + 7) = 'M'; the sum restarts at 1.
            if (sum >= kLetterBoundBase + pos / kLetterBoundStep) {
                c = static_cast<char>('A' + PosMod(static_cast<long long>(c - 'a') + kMixTable[k], 26));
                sum = pos % kLetterSumRestartModulo;
            }
        }
        out[pos] = c;
    }
}

std::string derive_key_from_key_info(const UsrEncryptKeyInfo_t& info) {
    // A client key of 32 characters and four 20-digit numbers fit easily.
    std::vector<char> a(info.clientKey.size() + 160, '\0');
    // Both templates hold the same fields and labels in another order, so one size serves both.
    std::vector<char> b(a.size(), '\0');
    const unsigned long long t = info.clientTime;
    const unsigned long long x = info.xid;
    const unsigned long long d = info.domainId;
    const unsigned long long u = info.userId;
    const int na = std::snprintf(a.data(), a.size(), kDeriveTemplateA, info.clientKey.c_str(), t, x, d, u);
    const int nb = std::snprintf(b.data(), b.size(), kDeriveTemplateB, info.clientKey.c_str(), u, d, t, x);
    // snprintf returns the length it needed. A value at or above the buffer size means the text
    // was cut, and its digest would lead to a wrong key.
    if (na < 0 || nb < 0 || static_cast<std::size_t>(na) >= a.size() || static_cast<std::size_t>(nb) >= b.size())
        return std::string();
    const std::string d1 = sha1_hex_of_text(a.data());
    const std::string d2 = sha1_hex_of_text(b.data());
    OPENSSL_cleanse(a.data(), a.size());
    OPENSSL_cleanse(b.data(), b.size());
    // The mixing takes its indexes modulo the digest length, so a digest of another length would
    // silently give a different key.
    if (d1.size() != kDigestHexLength || d2.size() != kDigestHexLength) return std::string();
    char key[33];
    mix_key_digests(d1.c_str(), d2.c_str(), key);
    std::string result(key, 32);
    OPENSSL_cleanse(key, sizeof(key));
    return result;
}

bool aes256cbc_encrypt_buffer(const unsigned char* key, const unsigned char* iv, const unsigned char* data,
                              std::size_t size, std::string& out) {
    return RunCipher(true, key, iv, data, size, out);
}

bool aes256cbc_decrypt_buffer(const unsigned char* key, const unsigned char* iv, const unsigned char* data,
                              std::size_t size, std::string& out) {
    return RunCipher(false, key, iv, data, size, out);
}

// An empty result can also stand for an empty plain text; get_transfer_key refuses both as too
// short.
std::string aes256cbc_decrypt_hex(const unsigned char* key, const unsigned char* iv, const std::string& hex) {
    if (hex.empty() || !key || !iv) return std::string();
    std::vector<unsigned char> bytes(hex.size() / 2);
    if (!hex_to_bytes(hex, bytes.size(), bytes.data())) return std::string();
    std::string plain;
    if (!RunCipher(false, key, iv, bytes.data(), bytes.size(), plain)) return std::string();
    return plain;
}

// key and key16 are written only on success. Both copies belong to the caller, who has to wipe
// them.
bool get_transfer_key(const UsrEncryptKeyInfo_t& info, std::string& key, std::string& key16) {
    std::string derived = derive_key_from_key_info(info);
    KeyWiper wipe{derived};
    if (derived.size() != kAesKeyBytes) return false;
    std::string plain = aes256cbc_decrypt_hex(reinterpret_cast<const unsigned char*>(derived.data()),
                                              reinterpret_cast<const unsigned char*>(derived.data()), info.serverKey);
    KeyWiper wipePlain{plain};
    // AES-256 needs 32 key bytes; a shorter transfer key is refused rather than read past.
    if (plain.size() < kAesKeyBytes) return false;
    key = plain;
    key16 = plain.substr(0, 16);
    return true;
}

bool aes256cbc_encrypt_file(const std::string& key, FILE* source, FILE* destination) {
    return CipherFile(true, key, source, destination);
}

bool aes256cbc_decrypt_file(const std::string& key, FILE* source, FILE* destination) {
    return CipherFile(false, key, source, destination);
}

// Defined here because the header only forward-declares the OpenSSL type.
void BlockFileCipher::Free::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

BlockFileCipher::BlockFileCipher() = default;

BlockFileCipher::~BlockFileCipher() = default;

// Keeps an existing context and sets it up anew, so one object can run several streams in turn.
// Characters of key after the 32nd are not used.
bool BlockFileCipher::start(bool encrypt, const std::string& key) {
    if (key.size() < kAesKeyBytes) return false;
    if (!m_ctx) m_ctx.reset(EVP_CIPHER_CTX_new());
    return m_ctx && EVP_CipherInit_ex(m_ctx.get(), EVP_aes_256_cbc(), nullptr,
                                      reinterpret_cast<const unsigned char*>(key.data()),
                                      reinterpret_cast<const unsigned char*>(kBlockFileIv), encrypt ? 1 : 0) == 1;
}

// written may be 0 on success: the cipher works in 16-byte blocks and keeps a remainder for the
// next call. When decrypting it also holds back the last full block, which may be the padding.
bool BlockFileCipher::update(const unsigned char* in, std::size_t size, unsigned char* out, std::size_t& written) {
    written = 0;
    if (!m_ctx || size > static_cast<std::size_t>(INT32_MAX) - 32) return false;
    if (size == 0) return true;
    int n = 0;
    if (EVP_CipherUpdate(m_ctx.get(), out, &n, in, static_cast<int>(size)) != 1) return false;
    written = static_cast<std::size_t>(n);
    return true;
}

bool BlockFileCipher::finish(unsigned char* out, std::size_t& written) {
    written = 0;
    int n = 0;
    if (!m_ctx || EVP_CipherFinal_ex(m_ctx.get(), out, &n) != 1) return false;
    written = static_cast<std::size_t>(n);
    return true;
}

// Reads from the current position of source, so the caller seeks first, and leaves source open.
// Fewer than size bytes in the source is a failure.
bool encrypt_block_range(FILE* source, std::uint64_t size, const std::wstring& destination,
                         const UsrEncryptKeyInfo_t& info, const CipherSink& sink) {
    if (!source) return false;
    FILE* out = OpenLocalFile(destination, "wb");
    if (!out) return false;
    std::string key;
    std::string key16;
    KeyWiper wipe{key};
    KeyWiper wipe16{key16};
    bool ok = get_transfer_key(info, key, key16) && CipherStream(true, key, source, size, out, sink);
    if (std::fclose(out) != 0) ok = false;
    if (!ok) FileHelper::remove(destination);
    return ok;
}

bool encrypt_block_file(const std::wstring& source, const std::wstring& destination,
                        const UsrEncryptKeyInfo_t& info) {
    return CipherBlockFile(true, source, destination, info);
}

bool decrypt_block_file(const std::wstring& source, const std::wstring& destination,
                        const UsrEncryptKeyInfo_t& info) {
    return CipherBlockFile(false, source, destination, info);
}

}  // namespace KAesFileZQ3
