/*
 * Checks the registry store, which keeps keys and typed values in one file. Each test works on its
 * own temporary directory, and further Store objects opened on the same path show that the data
 * live in the file and not in one object. Calls return 0 on success or a Windows error number.
 * Later tests cover what other writers may leave or do: concurrent processes and threads, a
 * half-written temporary file, and a file in some other format.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "tests/support/temp_dir.h"

using platform::registry::Store;
using platform::registry::Value;
using platform::registry::ValueType;

namespace {

class RegistryTest : public ::testing::Test {
protected:
    // Declared before store because the store's path is built from it, and so destroyed after it.
    corvane_test::TempDir dir{"reg"};
    Store store{dir.sub("registry.dat")};

    // Uses EXPECT because ASSERT can't be used in a function that returns a value; a failed read
    // is reported as a test failure.
    std::wstring Text(const std::wstring& key, const std::wstring& name) {
        Value v;
        EXPECT_EQ(0u, store.GetValue(key, name, &v));
        return v.text;
    }
};

TEST_F(RegistryTest, TypedValuesRoundTripAcrossStoreObjects) {
    ASSERT_EQ(0u, store.CreateKey(L"Software\\Brellis\\Corvane"));
    // Quotes, backslashes, a line break and non-ASCII text must all survive a file format that is
    // made of lines and quoted strings.
    ASSERT_EQ(0u, store.SetString(L"Software\\Brellis\\Corvane", L"web_site", L"https://x.example/\"q\"\\n\n中文"));
    ASSERT_EQ(0u, store.SetString(L"Software\\Brellis\\Corvane", L"Path", L"%HOME%/a", ValueType::kExpandString));
    ASSERT_EQ(0u, store.SetDword(L"Software\\Brellis\\Corvane", L"DebugOn", 0xFFFFFFFFu));

    Store again(dir.sub("registry.dat"));
    Value v;
    // Key and value names are matched without regard to case.
    ASSERT_EQ(0u, again.GetValue(L"software\\BRELLIS\\corvane", L"WEB_SITE", &v));
    EXPECT_EQ(ValueType::kString, v.type);
    EXPECT_EQ(L"https://x.example/\"q\"\\n\n中文", v.text);
    ASSERT_EQ(0u, again.GetValue(L"Software\\Brellis\\Corvane", L"path", &v));
    EXPECT_EQ(ValueType::kExpandString, v.type);
    EXPECT_EQ(L"%HOME%/a", v.text);
    ASSERT_EQ(0u, again.GetValue(L"Software\\Brellis\\Corvane", L"DebugOn", &v));
    EXPECT_EQ(ValueType::kDword, v.type);
    EXPECT_EQ(0xFFFFFFFFu, v.dword);

    // Overwriting changes the type too.
    ASSERT_EQ(0u, store.SetString(L"Software\\Brellis\\Corvane", L"DebugOn", L"1"));
    // This store was opened before the overwrite and still sees the new type, so reads must notice
    // changes made through another object.
    ASSERT_EQ(0u, again.GetValue(L"Software\\Brellis\\Corvane", L"DebugOn", &v));
    EXPECT_EQ(ValueType::kString, v.type);
}

TEST_F(RegistryTest, MissingKeysAndValues) {
    Value v;
    EXPECT_EQ(platform::kErrorFileNotFound, store.GetValue(L"A", L"x", &v));
    // Setting a value does not create its key.
    EXPECT_EQ(platform::kErrorFileNotFound, store.SetString(L"A", L"x", L"1"));
    EXPECT_FALSE(store.KeyExists(L"A"));
    // Leading, doubled and trailing separators are ignored, so this makes A and its subkey B.
    ASSERT_EQ(0u, store.CreateKey(L"\\A\\\\B\\"));
    EXPECT_TRUE(store.KeyExists(L"A"));
    EXPECT_TRUE(store.KeyExists(L"a\\b"));
    // A missing value in an existing key gives the same error as a missing key.
    EXPECT_EQ(platform::kErrorFileNotFound, store.GetValue(L"A", L"x", &v));
    EXPECT_EQ(platform::kErrorFileNotFound, store.DeleteValue(L"A", L"x"));
    EXPECT_EQ(platform::kErrorFileNotFound, store.DeleteKey(L"A\\C"));
    std::vector<std::wstring> names;
    EXPECT_EQ(platform::kErrorFileNotFound, store.EnumSubkeys(L"Z", &names));
}

TEST_F(RegistryTest, EnumerationOrderIsStable) {
    for (const wchar_t* user : {L"c", L"B", L"a"}) ASSERT_EQ(0u, store.CreateKey(std::wstring(L"K\\Users\\") + user));
    for (const wchar_t* value : {L"z", L"y", L"x"}) ASSERT_EQ(0u, store.SetDword(L"K", value, 1));
    std::vector<std::wstring> subkeys, values;
    ASSERT_EQ(0u, store.EnumSubkeys(L"K\\Users", &subkeys));
    // Subkeys are sorted without regard to case; plain character order would put B first.
    EXPECT_EQ((std::vector<std::wstring>{L"a", L"B", L"c"}), subkeys);
    ASSERT_EQ(0u, store.EnumValues(L"K", &values));
    // Values keep the order in which they were set.
    EXPECT_EQ((std::vector<std::wstring>{L"z", L"y", L"x"}), values);
}

TEST_F(RegistryTest, DeleteKeyTakesItsSubtree) {
    ASSERT_EQ(0u, store.CreateKey(L"K\\Users\\a\\deep"));
    ASSERT_EQ(0u, store.SetString(L"K\\Users\\a", L"Token", L"t"));
    ASSERT_EQ(0u, store.CreateKey(L"K\\Users\\b"));
    ASSERT_EQ(0u, store.DeleteKey(L"k\\users\\A"));
    EXPECT_FALSE(store.KeyExists(L"K\\Users\\a\\deep"));
    EXPECT_TRUE(store.KeyExists(L"K\\Users\\b"));
    EXPECT_EQ(platform::kErrorFileNotFound, store.DeleteValue(L"K\\Users\\b", L"missing"));
}

TEST_F(RegistryTest, FileIsPrivateAndDefaultPathFollowsEnvironment) {
    ASSERT_EQ(0u, store.CreateKey(L"K"));
    struct stat st;
    ASSERT_EQ(0, stat(store.Path().c_str(), &st));
    // The mask drops the file type bits and leaves the permissions: the owner may read and write,
    // others nothing.
    EXPECT_EQ(0600u, st.st_mode & 0777);

    const char* old = std::getenv("CORVANE_REGISTRY_DIR");
    // Copied now, because the pointer from getenv may not stay valid once the variable is changed.
    std::string saved = old ? old : "";
    setenv("CORVANE_REGISTRY_DIR", dir.sub("over").c_str(), 1);
    EXPECT_EQ(dir.sub("over/registry.dat"), Store::DefaultPath());
    ASSERT_EQ(0u, Store::CurrentUser().CreateKey(L"X"));
    EXPECT_TRUE(Store(dir.sub("over/registry.dat")).KeyExists(L"X"));
    unsetenv("CORVANE_REGISTRY_DIR");
    // Needs XDG_CONFIG_HOME to be set, since a std::string can't be built from the null that
    // getenv would return.
    EXPECT_EQ(std::string(std::getenv("XDG_CONFIG_HOME")) + "/Brellis/registry.dat", Store::DefaultPath());
    if (old) setenv("CORVANE_REGISTRY_DIR", saved.c_str(), 1);
}

TEST_F(RegistryTest, ConcurrentWriterInAnotherProcessLosesNothing) {
    ASSERT_EQ(0u, store.CreateKey(L"K"));
    const int kWrites = 60;
    // Forked before the other thread starts, so the child is copied from a process that has not
    // yet begun its concurrent writes.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Store mine(dir.sub("registry.dat"));
        int failures = 0;
        for (int i = 0; i < kWrites; ++i)
            if (mine.SetDword(L"K", L"child" + std::to_wstring(i), static_cast<std::uint32_t>(i))) ++failures;
        // Leaves at once, without exit handlers or the test output buffers copied from the parent.
        // The failure count is at most 60, so it fits in an exit status.
        _exit(failures);
    }
    std::thread other([&] {
        Store mine(dir.sub("registry.dat"));
        // Results are not checked here; a lost write shows up in the total below.
        for (int i = 0; i < kWrites; ++i) mine.SetDword(L"K", L"thread" + std::to_wstring(i), 1);
    });
    for (int i = 0; i < kWrites; ++i) ASSERT_EQ(0u, store.SetDword(L"K", L"parent" + std::to_wstring(i), 2));
    other.join();
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    std::vector<std::wstring> values;
    ASSERT_EQ(0u, store.EnumValues(L"K", &values));
    // Three writers with 60 distinct names each give 180 values. A writer that saved an outdated
    // copy of the file would drop some of the others'.
    EXPECT_EQ(static_cast<std::size_t>(3 * kWrites), values.size());
    Value v;
    ASSERT_EQ(0u, store.GetValue(L"K", L"child59", &v));
    EXPECT_EQ(59u, v.dword);
}

TEST_F(RegistryTest, LeftoverTemporaryFileFromACrashIsIgnored) {
    ASSERT_EQ(0u, store.CreateKey(L"K"));
    ASSERT_EQ(0u, store.SetString(L"K", L"a", L"kept"));
    // A writer died after writing its temporary file, before the rename.
    corvane_test::WriteFile(store.Path() + ".tmp", "BRELLIS-REGISTRY 1\nK \"K\"\nV \"a\" sz \"half");
    // The half-written text lies beside the registry file, so reading still gives the complete
    // value.
    EXPECT_EQ(L"kept", Text(L"K", L"a"));
    // The next write must succeed even though a file with the temporary name already exists.
    ASSERT_EQ(0u, store.SetString(L"K", L"b", L"next"));
    EXPECT_EQ(L"kept", Text(L"K", L"a"));
    EXPECT_EQ(L"next", Text(L"K", L"b"));
}

TEST_F(RegistryTest, ForeignFileIsSetAsideNotOverwritten) {
    corvane_test::WriteFile(store.Path(), "something else\n");
    // A file in an unknown format reads as an empty store; the first write moves it to the .bad
    // name.
    EXPECT_FALSE(store.KeyExists(L"K"));
    ASSERT_EQ(0u, store.CreateKey(L"K"));
    EXPECT_EQ("something else\n", corvane_test::ReadFile(store.Path() + ".bad"));
    EXPECT_TRUE(store.KeyExists(L"K"));
}

TEST_F(RegistryTest, GetOrCreateValueKeepsTheFirstValue) {
    Value first, second, out;
    first.text = L"one";
    second.text = L"two";
    ASSERT_EQ(0u, store.GetOrCreateValue(L"K\\Sub", L"id", first, &out));
    EXPECT_EQ(L"one", out.text);
    // The value exists by now, so the call returns the stored "one" and ignores "two".
    ASSERT_EQ(0u, store.GetOrCreateValue(L"K\\Sub", L"id", second, &out));
    EXPECT_EQ(L"one", out.text);
    EXPECT_EQ(L"one", Text(L"K\\Sub", L"id"));
}

TEST(RegistryValue, RawBytesAreTheWindowsDataLayout) {
    Value s;
    s.text = L"5";
    // Text is laid out as UTF-16LE with its terminator: 35 00 for the digit, then 00 00.
    EXPECT_EQ(std::string("5\0\0\0", 4), s.RawBytes());
    Value d;
    d.type = ValueType::kDword;
    d.dword = 0x01020304;
    // The lowest byte comes first, so 0x01020304 starts with 04.
    EXPECT_EQ(std::string("\x04\x03\x02\x01", 4), d.RawBytes());
}

}  // namespace
