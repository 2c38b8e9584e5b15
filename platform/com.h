#pragma once
// A small COM-like layer: HRESULTs, reference-counted interfaces found by GUID, class
// factories and the module lock count of an in-process server. Shaped after what a shell
// extension module needs; nothing here talks to another process.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/guid.h"

#ifndef CORVANE_HRESULT_DEFINED
#define CORVANE_HRESULT_DEFINED
typedef std::int32_t HRESULT;
#endif
#ifndef S_OK
#define S_OK ((HRESULT)0)
#endif
#ifndef S_FALSE
#define S_FALSE ((HRESULT)1)
#endif
#ifndef E_FAIL
#define E_FAIL ((HRESULT)0x80004005)
#endif
#ifndef E_NOTIMPL
#define E_NOTIMPL ((HRESULT)0x80004001)
#endif
#ifndef E_NOINTERFACE
#define E_NOINTERFACE ((HRESULT)0x80004002)
#endif
#ifndef E_POINTER
#define E_POINTER ((HRESULT)0x80004003)
#endif
#ifndef E_OUTOFMEMORY
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#endif
#ifndef E_INVALIDARG
#define E_INVALIDARG ((HRESULT)0x80070057)
#endif
#ifndef CLASS_E_NOAGGREGATION
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110)
#endif
#ifndef CLASS_E_CLASSNOTAVAILABLE
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111)
#endif

namespace platform {
namespace com {

inline bool Succeeded(HRESULT hr) { return hr >= 0; }
inline bool Failed(HRESULT hr) { return hr < 0; }
// A Windows error number as an HRESULT (0 stays S_OK).
inline HRESULT HresultFromWin32(std::uint32_t err) {
    return err == 0 ? S_OK : static_cast<HRESULT>((err & 0xFFFFu) | 0x80070000u);
}

// {00000000-0000-0000-C000-000000000046}
extern const Guid kIidUnknown;
// {00000001-0000-0000-C000-000000000046}
extern const Guid kIidClassFactory;
// {00020400-0000-0000-C000-000000000046}
extern const Guid kIidDispatch;

class IUnknownBase {
public:
    virtual HRESULT QueryInterface(const Guid& iid, void** object) = 0;
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;

protected:
    virtual ~IUnknownBase() = default;
};

class IClassFactoryBase : public IUnknownBase {
public:
    // outer non-null asks for an aggregated object.
    virtual HRESULT CreateInstance(IUnknownBase* outer, const Guid& iid, void** object) = 0;
    virtual HRESULT LockServer(bool lock) = 0;
};

// The lock count of a module: every live object and every factory lock holds one.
class ModuleLock {
public:
    long Lock() { return ++count_; }
    long Unlock() { return --count_; }
    long Count() const { return count_.load(); }

private:
    std::atomic<long> count_{0};
};

// Holds an interface pointer and releases it.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() { Reset(); }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ComPtr(ComPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For an out parameter: releases what is held first.
    void** put() {
        Reset();
        return reinterpret_cast<void**>(&p_);
    }
    // For a typed out parameter.
    T** out() {
        Reset();
        return &p_;
    }
    void Reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }

private:
    T* p_ = nullptr;
};

// A class factory over a creator function. The creator gets the outer object (null when not
// aggregated) and returns a new object holding one reference, or an error.
class ClassFactory final : public IClassFactoryBase {
public:
    using Creator = std::function<HRESULT(IUnknownBase* outer, IUnknownBase** object)>;

    ClassFactory(ModuleLock& module, Creator creator) : module_(module), creator_(std::move(creator)) {}

    HRESULT QueryInterface(const Guid& iid, void** object) override;
    std::uint32_t AddRef() override { return ++refs_; }
    std::uint32_t Release() override;
    HRESULT CreateInstance(IUnknownBase* outer, const Guid& iid, void** object) override;
    HRESULT LockServer(bool lock) override;

private:
    ModuleLock& module_;
    Creator creator_;
    std::atomic<std::uint32_t> refs_{1};
};

}  // namespace com
}  // namespace platform
