#pragma once
// What every COM object of the plug-in shares: its reference count and the module lock it
// holds while alive.
#include <atomic>
#include <cstdint>

#include "platform/com.h"

namespace corvext {

// The module's lock count (live objects and factory locks).
platform::com::ModuleLock& ModuleLockCount();

class ModuleRef {
public:
    ModuleRef() { ModuleLockCount().Lock(); }
    ~ModuleRef() { ModuleLockCount().Unlock(); }
    ModuleRef(const ModuleRef&) = delete;
    ModuleRef& operator=(const ModuleRef&) = delete;
};

// Hands out `self` for an interface the object answers.
inline HRESULT Hand(platform::com::IUnknownBase* self, void** object) {
    *object = self;
    self->AddRef();
    return S_OK;
}

}  // namespace corvext

// Reference counting of a class deriving from one or more interfaces; the object deletes itself
// at the last release.
#define CORVEXT_REFCOUNTED                                                    \
public:                                                                       \
    std::uint32_t AddRef() override { return ++refs_; }                       \
    std::uint32_t Release() override {                                        \
        const std::uint32_t left = --refs_;                                   \
        if (left == 0) delete this;                                           \
        return left;                                                          \
    }                                                                         \
                                                                              \
private:                                                                      \
    std::atomic<std::uint32_t> refs_{1};                                      \
    corvext::ModuleRef module_ref_;
