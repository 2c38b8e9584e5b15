/*
 * Provides a COM-style class factory that counts its references, delegates object creation to a
 * stored function and forwards server locks to its module.
 */
#include "platform/com.h"

namespace platform {
namespace com {

const Guid kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const Guid kIidClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const Guid kIidDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

HRESULT ClassFactory::QueryInterface(const Guid& iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid != kIidUnknown && iid != kIidClassFactory) return E_NOINTERFACE;
    *object = static_cast<IClassFactoryBase*>(this);
    AddRef();
    return S_OK;
}

std::uint32_t ClassFactory::Release() {
    // The count is kept in a local because the member is gone after the delete.
    const std::uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
}

HRESULT ClassFactory::CreateInstance(IUnknownBase* outer, const Guid& iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // An aggregated object hands out only its inner IUnknown.
    if (outer && iid != kIidUnknown) return CLASS_E_NOAGGREGATION;
    IUnknownBase* created = nullptr;
    HRESULT hr = creator_(outer, &created);
    if (Failed(hr)) return hr;
    if (!created) return E_OUTOFMEMORY;
    hr = created->QueryInterface(iid, object);
    // Drops the creation reference. After a successful query the caller's own reference keeps the
    // object alive; after a refused one, this release lets it go.
    created->Release();
    return hr;
}

HRESULT ClassFactory::LockServer(bool lock) {
    if (lock) {
        module_.Lock();
    } else {
        module_.Unlock();
    }
    return S_OK;
}

}  // namespace com
}  // namespace platform
