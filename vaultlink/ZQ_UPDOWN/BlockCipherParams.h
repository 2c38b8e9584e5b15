#pragma once
// Fixed values of block-file encryption and of the transfer-key derivation. Every client and
// the service use exactly these; service/corvstand/block_cipher.py mirrors them.
#include <cstddef>
#include <cstdint>

namespace KAesFileZQ3 {
namespace params {

// IV of every block file (16 bytes).
constexpr char kBlockFileIv[] = "user@example.com";

// Client keys: 32 characters drawn from this alphabet (74 characters).
constexpr char kClientKeyAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#$%&*+-=?@^";
constexpr std::size_t kClientKeyLength = 32;

// Key-derivation texts: the client key, then clientTime, xid, domainId, userId in two orders.
constexpr char kDeriveTemplateA[] = "%s\ntime:%llu\nxid:%llu\ndom:%llu\nuid:%llu\n";
constexpr char kDeriveTemplateB[] = "%s\nuid:%llu\ndom:%llu\ntime:%llu\nxid:%llu\n";

// Mixing table.
constexpr std::int32_t kMixTable[16] = {7,   -13, 29,  3,  -37, 18, 41, 11,
                                        -22, 33,  5,   26, -9,  14, 38, -31};

// Symbol set of the mixing (12 characters).
constexpr char kMixSymbols[] = "!#$%&*+-=?@^";

// Even positions: every third digit becomes 'A' + (digit + kDigitLetterOffset) % 26; any other
// digit, once the running sum exceeds kDigitSumBound, becomes a symbol and the sum restarts.
constexpr int kDigitLetterOffset = 7;
constexpr int kDigitSumBound = 12;

// Odd positions: letters add (letter - 'a' + 1) to the sum; at a sum of at least
// kLetterBoundBase + position / kLetterBoundStep the letter becomes upper case, shifted by the
// table entry, and the sum restarts at position % kLetterSumRestartModulo.
constexpr int kLetterBoundBase = 6;
constexpr int kLetterBoundStep = 4;
constexpr int kLetterSumRestartModulo = 3;

// AES-256 sizes.
constexpr std::size_t kAesKeyBytes = 32;
constexpr std::size_t kAesIvBytes = 16;

}  // namespace params
}  // namespace KAesFileZQ3
