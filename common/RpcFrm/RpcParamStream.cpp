/*
 * Builds and takes apart request and reply bytes in one vector with a read position. Reads move
 * head_ forward without erasing, appends go to the back and front insertions go in at head_, so
 * one object can be read as a request and turned into the reply. The throwing readers compare
 * counts with the remaining size before they move head_, so a failed check leaves the stream as it
 * was.
 */
#include "common/RpcFrm/RpcParamStream.h"

#include <algorithm>
#include <cstring>

#include "platform/text.h"

namespace {

void PutUInt32(std::uint8_t* out, std::uint32_t v) {
    out[0] = static_cast<std::uint8_t>(v);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v >> 16);
    out[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t GetUInt32(const std::uint8_t* in) {
    return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
           static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// UTF-16LE bytes up to the first zero unit; an odd last byte counts as a unit with a zero high
// byte.
std::wstring DecodeUntilZero(const std::uint8_t* bytes, std::size_t n) {
    // A name field for Ab holds 41 00 62 00 00: the lone last byte pairs with an assumed zero and
    // so forms the terminator, leaving two units.
    std::size_t units = 0;
    while (units * 2 < n) {
        std::uint8_t lo = bytes[units * 2];
        std::uint8_t hi = units * 2 + 1 < n ? bytes[units * 2 + 1] : 0;
        if (lo == 0 && hi == 0) break;
        ++units;
    }
    // units * 2 exceeds n by one when an odd last byte is not zero; the copy then stops at n and
    // the resize adds the missing high byte.
    std::string padded(reinterpret_cast<const char*>(bytes), std::min(n, units * 2));
    padded.resize(units * 2, '\0');
    return platform::Utf16LEToWide(padded.data(), padded.size());
}

}  // namespace

void RpcParamStream::Assign(const void* bytes, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    bytes_.assign(b, b + n);
    head_ = 0;
}

void RpcParamStream::Append(const void* bytes, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    bytes_.insert(bytes_.end(), b, b + n);
}

void RpcParamStream::AppendUInt32(std::uint32_t value) {
    std::uint8_t b[4];
    PutUInt32(b, value);
    Append(b, 4);
}

void RpcParamStream::AppendWString(const std::wstring& text) {
    std::string units = platform::WideToUtf16LE(text);
    // The count includes this terminator: two units give 6, an empty text gives 2.
    units.append(2, '\0');
    AppendUInt32(static_cast<std::uint32_t>(units.size()));
    Append(units.data(), units.size());
}

void RpcParamStream::PushFrontUInt32(std::uint32_t value) {
    std::uint8_t b[4];
    PutUInt32(b, value);
    // Bytes already read leave room to write in place: with head_ at 9 after a name field of 4 + 5
    // bytes, the value lands at 5 to 8 and nothing moves.
    if (head_ >= 4) {
        head_ -= 4;
        std::memcpy(&bytes_[head_], b, 4);
    } else {
        bytes_.insert(bytes_.begin() + static_cast<std::ptrdiff_t>(head_), b, b + 4);
    }
}

void RpcParamStream::PushFrontName(const std::wstring& name) {
    // The length is not limited here, but a name of 50 units makes 101 bytes, which ReadName
    // refuses.
    std::string field = platform::WideToUtf16LE(name);
    field.push_back('\0');
    std::uint8_t count[4];
    PutUInt32(count, static_cast<std::uint32_t>(field.size()));
    field.insert(0, reinterpret_cast<const char*>(count), 4);
    bytes_.insert(bytes_.begin() + static_cast<std::ptrdiff_t>(head_), field.begin(), field.end());
}

HRESULT RpcParamStream::Read(void* buffer, std::size_t n) {
    if (Size() < n) return E_FAIL;
    // Without the test, an empty read at the end would index past the last byte.
    if (n) std::memcpy(buffer, &bytes_[head_], n);
    head_ += n;
    return S_OK;
}

void RpcParamStream::Need(std::size_t n) const {
    if (Size() < n) throw CParamStreamException();
}

std::uint32_t RpcParamStream::PeekUInt32() const {
    Need(4);
    return GetUInt32(&bytes_[head_]);
}

std::uint32_t RpcParamStream::ReadUInt32() {
    std::uint32_t v = PeekUInt32();
    head_ += 4;
    return v;
}

std::uint32_t RpcParamStream::ReadBlob(void* buffer, std::uint32_t capacity) {
    const std::uint32_t count = PeekUInt32();
    if (count > capacity) throw CParamStreamException();
    // Widened before adding, so that where size_t has 64 bits a count near 4294967295 cannot wrap
    // to a small sum.
    Need(4 + static_cast<std::size_t>(count));
    head_ += 4;
    if (count) std::memcpy(buffer, &bytes_[head_], count);
    head_ += count;
    return count;
}

std::wstring RpcParamStream::ReadWString() {
    const std::uint32_t count = PeekUInt32();
    // The count is checked against what is there before anything is copied.
    if (count % 2 != 0) throw CParamStreamException();
    Need(4 + static_cast<std::size_t>(count));
    head_ += 4;
    std::wstring text = DecodeUntilZero(&bytes_[head_], count);
    // The whole field is skipped even if its text ended early at a zero unit, so the next read
    // starts at the next field.
    head_ += count;
    return text;
}

std::wstring RpcParamStream::ReadName() {
    std::uint8_t field[kRpcMaxMethodNameBytes];
    std::uint32_t n = ReadBlob(field, sizeof field);
    return DecodeUntilZero(field, n);
}

std::size_t RpcParamStream::Contiguous(const std::uint8_t** data) const {
    *data = Empty() ? nullptr : &bytes_[head_];
    return Size();
}

void RpcParamStream::Clear() {
    bytes_.clear();
    head_ = 0;
}
