#pragma once
// The byte stream of a pipe request and reply. No type tags: both sides know each method's
// argument order. Integers are 32-bit little-endian; a wide string is a u32 byte count and
// that many bytes of UTF-16LE, written with its terminating zero unit; the method name (the
// first field of a request) counts its n units and one zero byte (2n + 1).
// In memory wide strings hold code points; they become UTF-16LE only here.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "common/SysHelp.h"  // HRESULT, S_OK, S_FALSE, E_FAIL

#ifndef RPC_E_CONNECTION_TERMINATED
#define RPC_E_CONNECTION_TERMINATED ((HRESULT)0x80010006)
#endif
#ifndef RPC_E_FAULT
#define RPC_E_FAULT ((HRESULT)0x80010104)
#endif
#ifndef RPC_E_INVALIDMETHOD
#define RPC_E_INVALIDMETHOD ((HRESULT)0x80010107)
#endif

// Largest request or reply payload either side sends or accepts.
constexpr std::size_t kRpcMaxPayload = 256 * 1024;
// Largest method-name field (49 UTF-16 units and the terminator).
constexpr std::uint32_t kRpcMaxMethodNameBytes = 100;

// Thrown when a stream is read past its end or holds a count it cannot honour.
class CParamStreamException : public std::exception {
public:
    HRESULT m_hr = E_FAIL;
    operator HRESULT() const { return m_hr; }
    const char* what() const noexcept override { return "RpcParamStream: read past the end"; }
};

class RpcParamStream {
public:
    // The content becomes these n bytes.
    void Assign(const void* bytes, std::size_t n);
    // n bytes at the back.
    void Append(const void* bytes, std::size_t n);
    void AppendUInt32(std::uint32_t value);
    // u32 2(n + 1), then the n UTF-16 units and a zero unit.
    void AppendWString(const std::wstring& text);
    // 4 bytes in front (the result of a handler).
    void PushFrontUInt32(std::uint32_t value);
    // The method-name field in front: u32 2n + 1, the n UTF-16 units, one zero byte.
    void PushFrontName(const std::wstring& name);

    // Removes n bytes from the front into buffer: S_OK, or E_FAIL with nothing removed when
    // fewer remain.
    HRESULT Read(void* buffer, std::size_t n);
    // Throw CParamStreamException when the stream is too short; nothing is removed then.
    std::uint32_t ReadUInt32();
    // A u32 count and that many bytes into buffer; the count must fit capacity.
    std::uint32_t ReadBlob(void* buffer, std::uint32_t capacity);
    // A u32 count (even, within the stream) and that many bytes of UTF-16LE; the text ends at
    // the first zero unit.
    std::wstring ReadWString();
    // The method-name field (at most kRpcMaxMethodNameBytes); the name ends at the first zero
    // unit. Empty for an empty field.
    std::wstring ReadName();

    // Size of the content and, in *data, a pointer to it (valid until the next change).
    std::size_t Contiguous(const std::uint8_t** data) const;
    std::size_t Size() const { return bytes_.size() - head_; }
    bool Empty() const { return Size() == 0; }
    void Clear();

private:
    // Throws unless n bytes remain.
    void Need(std::size_t n) const;
    std::uint32_t PeekUInt32() const;

    std::vector<std::uint8_t> bytes_;
    std::size_t head_ = 0;  // bytes before head_ were read
};
