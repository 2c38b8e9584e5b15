// A client written in Python from the wire format calls a registered method.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/common/RpcFrm/rpc_test_server.h"

using namespace rpc_test;

TEST(RpcPythonClient, CallsARegisteredMethod) {
    TestServer server;
    ASSERT_EQ(server.Start(), S_OK);
    corvane_test::TempDir out("pyrpc");
    const std::string reply_file = out.sub("reply");
    // "澜舟 😀": two BMP characters, a space and one outside the BMP.
    const std::string text = "\xE6\xBE\x9C\xE8\x88\x9F \xF0\x9F\x98\x80";
    int pid = 0, code = -1;
    ASSERT_TRUE(platform::SpawnProcess({"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) +
                                        "/tests/common/RpcFrm/rpc_client.py", server.socket_path(), reply_file, text},
                                       &pid));
    ASSERT_TRUE(platform::WaitProcess(pid, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(corvane_test::ReadFile(reply_file),
              U32(0) + U32(12) + std::string("\x9C\x6F\x1F\x82 \0\x3D\xD8\x00\xDE\0\0", 12));
}
