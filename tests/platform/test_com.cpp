// The COM-like layer: class factories, the module lock count and registrar scripts.
#include <gtest/gtest.h>

#include "platform/com.h"
#include "platform/errors.h"
#include "platform/registrar.h"
#include "tests/support/temp_dir.h"

using namespace platform;
using platform::registry::Store;
using platform::registry::Value;

namespace {

const Guid kIidThing = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

// A minimal COM object whose constructor locks the module and whose destructor unlocks it. Every
// living Thing therefore adds one to module.Count(), and the test reads object lifetimes from that
// number.
class Thing : public com::IUnknownBase {
public:
    explicit Thing(com::ModuleLock& m) : m_(m) { m_.Lock(); }
    // The result is cleared before the IID is looked at, so a refused caller is left with null. On
    // success the caller gets a reference of its own and has to release it.
    HRESULT QueryInterface(const Guid& iid, void** object) override {
        *object = nullptr;
        if (iid != com::kIidUnknown && iid != kIidThing) return E_NOINTERFACE;
        *object = this;
        AddRef();
        return S_OK;
    }
    std::uint32_t AddRef() override { return ++refs_; }
    std::uint32_t Release() override {
        // Kept in a local because refs_ is gone once the object has deleted itself.
        const std::uint32_t n = --refs_;
        if (!n) delete this;
        return n;
    }

private:
    // Private, so a Thing cannot live on the stack; Release deletes it when the last reference
    // goes.
    ~Thing() override { m_.Unlock(); }
    com::ModuleLock& m_;
    // Starts at 1: whoever creates the object already owns a reference and must not call AddRef
    // for it.
    std::uint32_t refs_ = 1;
};

TEST(ComLayer, FactoryObjectsAndServerLocksHoldTheModule) {
    com::ModuleLock module;
    auto* factory = new com::ClassFactory(module, [&](com::IUnknownBase* outer, com::IUnknownBase** out) {
        if (outer) return CLASS_E_NOAGGREGATION;
        *out = new Thing(module);
        return S_OK;
    });
    void* p = nullptr;
    // Thing does not answer to this IID, so the object made for the call has to be destroyed
    // again. The count of 0 below shows that, and also that the living factory itself does not
    // hold the module.
    EXPECT_EQ(factory->CreateInstance(nullptr, com::kIidClassFactory, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(module.Count(), 0);
    ASSERT_EQ(factory->CreateInstance(nullptr, kIidThing, &p), S_OK);
    EXPECT_EQ(module.Count(), 1);
    auto* outer = new Thing(module);
    void* q = nullptr;
    EXPECT_EQ(factory->CreateInstance(outer, com::kIidUnknown, &q), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(factory->CreateInstance(outer, kIidThing, &q), CLASS_E_NOAGGREGATION);
    factory->LockServer(true);
    // The count was 3: this object, the outer one and the server lock. It drops to 2 only if this
    // single Release destroys the object, so CreateInstance must leave its caller exactly one
    // reference.
    static_cast<com::IUnknownBase*>(p)->Release();
    EXPECT_EQ(module.Count(), 2);  // the factory lock and the outer object
    factory->LockServer(false);
    outer->Release();
    EXPECT_EQ(module.Count(), 0);
    factory->Release();
}

// The order of the members matters: the store's file lies in dir and the registrar refers to the
// store, so each is built after what it needs and destroyed before it.
class RegistrarTest : public ::testing::Test {
protected:
    corvane_test::TempDir dir{"rgs"};
    Store store{dir.sub("registry.dat")};
    registrar::Registrar reg{store};

    // An empty name reads the key's default value. The "<missing>" result keeps an absent value
    // apart from an empty one.
    std::wstring Text(const std::wstring& key, const std::wstring& name = L"") {
        Value v;
        if (store.GetValue(key, name, &v) != 0) return L"<missing>";
        return v.text;
    }
};

// Inside quotes, '' stands for one quote and %% for one percent sign: with NAME set to Menu,
// 'It''s %NAME%' becomes It's Menu. The key named {00000000-...} follows a finished value on
// purpose, as its brace must be read as part of a name and not as the start of a block. The quoted
// '  0Blank' must keep its leading blanks.
const wchar_t kScript[] =
    L"HKCR\n{\n"
    L"  NoRemove CLSID\n  {\n"
    L"    ForceRemove {E752F3AE-1467-405A-A590-58BFCCAEDF87} = s 'It''s %NAME%'\n    {\n"
    L"      InprocServer32 = s '%MODULE%'\n      {\n        val ThreadingModel = s 'Apartment'\n      }\n"
    L"      ForceRemove Programmable\n"
    L"      val Size = d '0x60410137'\n"
    L"      Path = e '%%SystemRoot%%\\x'\n"
    L"      Shell = s 'v'\n"
    L"      {00000000-0000-0000-C000-000000000046} = s 'after a value'\n"
    L"    }\n  }\n}\n"
    L"HKLM\n{\n  NoRemove SOFTWARE\n  {\n    ForceRemove '  0Blank' = s 'v'\n  }\n}\n";

TEST_F(RegistrarTest, RegistersWithReplacementsAndRemovesOnlyRemovableKeys) {
    reg.AddReplacement(L"NAME", L"Menu");
    reg.AddReplacement(L"MODULE", L"/opt/x/libX.so");
    const std::wstring clsid = L"HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID\\{E752F3AE-1467-405A-A590-58BFCCAEDF87}";
    ASSERT_EQ(store.CreateKey(clsid + L"\\Stale"), 0u);
    ASSERT_EQ(reg.Register(kScript), 0u);
    EXPECT_FALSE(store.KeyExists(clsid + L"\\Stale"));  // ForceRemove cleared it first
    EXPECT_EQ(Text(clsid), L"It's Menu");
    EXPECT_EQ(Text(clsid + L"\\InprocServer32"), L"/opt/x/libX.so");
    EXPECT_EQ(Text(clsid + L"\\InprocServer32", L"ThreadingModel"), L"Apartment");
    EXPECT_TRUE(store.KeyExists(clsid + L"\\Programmable"));
    Value v;
    ASSERT_EQ(store.GetValue(clsid, L"Size", &v), 0u);
    EXPECT_EQ(v.dword, 0x60410137u);
    ASSERT_EQ(store.GetValue(clsid + L"\\Path", L"", &v), 0u);
    EXPECT_EQ(v.type, registry::ValueType::kExpandString);
    EXPECT_EQ(v.text, L"%SystemRoot%\\x");
    EXPECT_EQ(Text(clsid + L"\\{00000000-0000-0000-C000-000000000046}"), L"after a value");
    EXPECT_EQ(Text(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\  0Blank"), L"v");

    // A neighbour the script does not mention, below the NoRemove key CLSID. Unregister has to
    // take out the script's own class and leave this key and its parents.
    ASSERT_EQ(store.CreateKey(L"HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID\\{Other}"), 0u);
    ASSERT_EQ(reg.Unregister(kScript), 0u);
    EXPECT_FALSE(store.KeyExists(clsid));
    EXPECT_FALSE(store.KeyExists(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\  0Blank"));
    EXPECT_TRUE(store.KeyExists(L"HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID\\{Other}"));
    EXPECT_TRUE(store.KeyExists(L"HKEY_LOCAL_MACHINE\\SOFTWARE"));
}

TEST_F(RegistrarTest, PerUserClassesGoBelowTheUsersSoftwareClasses) {
    reg.AddReplacement(L"NAME", L"n");
    reg.AddReplacement(L"MODULE", L"m");
    // Only the HKCR block moves to the user's classes; the HKLM block still lands in the machine
    // part, as the second check shows.
    reg.SetPerUser(true);
    ASSERT_EQ(reg.Register(kScript), 0u);
    EXPECT_EQ(Text(L"Software\\Classes\\CLSID\\{E752F3AE-1467-405A-A590-58BFCCAEDF87}"), L"It's n");
    EXPECT_EQ(Text(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\  0Blank"), L"v");
}

TEST_F(RegistrarTest, BrokenScriptsWriteNothing) {
    reg.AddReplacement(L"MODULE", L"m");
    // In turn: a block that is never closed, an unknown root, a replacement nobody added and an
    // unknown value type. The first one holds a complete value before its fault, so a Register
    // that wrote while still reading would leave key A behind.
    for (const wchar_t* bad : {L"HKCR { A = s 'x' ", L"HKXX { A }", L"HKCR { A = s '%NOPE%' }", L"HKCR { A = q 'x' }"}) {
        SCOPED_TRACE(std::string(bad, bad + wcslen(bad)));
        EXPECT_EQ(reg.Register(bad), kErrorInvalidParameter);
        EXPECT_FALSE(store.KeyExists(L"HKEY_LOCAL_MACHINE\\Software\\Classes\\A"));
    }
}

}  // namespace
