/*
 * Checks a message pipe between local processes, built on Unix sockets whose files lie in a folder
 * chosen by an environment variable. A listener binds a name, clients connect to it, and Accept
 * hands over the server end. The tests cover name rules, message boundaries, timeouts, the life of
 * the socket file, a full queue, stopping and the refusal of other users. Calls return 0 or an
 * errno value.
 */
#include "platform/local_pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/other_user.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

using platform::ConnectLocalPipe;
using platform::LocalPipe;
using platform::LocalPipeListener;

namespace {

// An upper limit for steps that should finish at once; tests that expect a timeout pass a shorter
// one.
constexpr int kWaitMs = 2000;

// A private pipe folder for one test.
class LocalPipeTest : public ::testing::Test {
protected:
    // The variable must point to the private folder before a listener or client is used. It is
    // built from dir_, so dir_ has to be declared before env_; on destruction the variable is
    // restored before the folder goes.
    LocalPipeTest() : dir_("pipes"), env_(platform::kLocalPipeFolderEnv, dir_.sub("p").c_str()) {}
    std::string folder() const { return dir_.sub("p"); }

    corvane_test::TempDir dir_;
    corvane_test::ScopedEnv env_;
};

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(LocalPipeName, OnlyPlainBoundedNamesAreAccepted) {
    // The maximum length itself is allowed and one more is not. Separators, "..", zero bytes and
    // control characters are refused, but bytes beyond ASCII are accepted.
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"_rpcfrm_pipname_Corvane", true},
        {std::string(platform::kLocalPipeMaxName, 'a'), true},
        {std::string(platform::kLocalPipeMaxName + 1, 'a'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"a..b", false},
        {"a/b", false},
        {"/abs", false},
        {std::string("a\0b", 3), false},
        {"tab\there", false},
        {"\xE4\xB8\xAD", true},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::IsValidLocalPipeName(c.name), c.ok) << c.name;
}

TEST_F(LocalPipeTest, BadNamesAreRefusedOnBothSides) {
    LocalPipeListener listener;
    EXPECT_EQ(listener.Listen("../escape"), EINVAL);
    LocalPipe pipe;
    EXPECT_EQ(ConnectLocalPipe("a/b", kWaitMs, &pipe), EINVAL);
    EXPECT_FALSE(pipe.IsOpen());
    // A folder so deep that the socket path does not fit an address.
    corvane_test::ScopedEnv deep(platform::kLocalPipeFolderEnv, dir_.sub(std::string(100, 'd')).c_str());
    EXPECT_EQ(listener.Listen("name"), ENAMETOOLONG);
}

TEST_F(LocalPipeTest, MessagesKeepTheirBoundaries) {
    LocalPipeListener listener;
    ASSERT_EQ(listener.Listen("bounds"), 0);
    struct stat st;
    ASSERT_EQ(stat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(listener.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    LocalPipe client, server;
    // Connecting succeeds before Accept is called, as the connection waits in the listener's
    // queue; that lets one thread play both sides.
    ASSERT_EQ(ConnectLocalPipe("bounds", kWaitMs, &client), 0);
    ASSERT_EQ(listener.Accept(&server), 0);

    const std::string big(platform::kLocalPipeMaxMessage, 'x');
    const std::vector<std::string> sent = {"abcd", "e", big, "last"};
    // Everything is sent before the first Receive, so the messages must stay apart while they wait
    // together in the socket.
    for (const auto& m : sent) ASSERT_EQ(client.Send(m.data(), m.size(), kWaitMs), 0);
    std::string got;
    for (const auto& m : sent) {
        ASSERT_EQ(server.Receive(&got, platform::kLocalPipeMaxMessage, kWaitMs), 0);
        EXPECT_EQ(got, m);
    }
    EXPECT_EQ(client.Send(big.data(), big.size() + 1, kWaitMs), EMSGSIZE);

    // A longer message than asked for is consumed whole and refused; the next one is intact.
    ASSERT_EQ(client.Send("12345", 5, kWaitMs), 0);
    ASSERT_EQ(client.Send("6789", 4, kWaitMs), 0);
    EXPECT_EQ(server.Receive(&got, 4, kWaitMs), EMSGSIZE);
    ASSERT_EQ(server.Receive(&got, 4, kWaitMs), 0);
    EXPECT_EQ(got, "6789");

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server.Receive(&got, 4, 50), ETIMEDOUT);
    // Allows 5 ms below the requested 50 for clock differences. There is no upper bound, as a busy
    // machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));

    client.Close();
    // A closed peer is reported as EPIPE when receiving too, not as an empty message.
    EXPECT_EQ(server.Receive(&got, 4, kWaitMs), EPIPE);
    EXPECT_EQ(server.Send("x", 1, kWaitMs), EPIPE);
}

TEST_F(LocalPipeTest, SocketFileLivesWithItsListener) {
    LocalPipe pipe;
    // With no socket file the answer is ENOENT; a file without a listening server gives
    // ECONNREFUSED, as shown further down.
    EXPECT_EQ(ConnectLocalPipe("nobody", kWaitMs, &pipe), ENOENT);

    std::string path;
    {
        LocalPipeListener first;
        ASSERT_EQ(first.Listen("owner"), 0);
        path = first.path();
        LocalPipeListener second;
        // The failed second listener must not disturb the first one's file, which has to vanish
        // when the first leaves this block.
        EXPECT_EQ(second.Listen("owner"), EADDRINUSE);
        EXPECT_TRUE(Exists(path));
    }
    EXPECT_FALSE(Exists(path));

    // A file left by a server that died is replaced.
    int stale = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(stale);
    EXPECT_EQ(ConnectLocalPipe("owner", kWaitMs, &pipe), ECONNREFUSED);
    LocalPipeListener again;
    ASSERT_EQ(again.Listen("owner"), 0);
    EXPECT_EQ(ConnectLocalPipe("owner", kWaitMs, &pipe), 0);

    // A listener whose file was taken over leaves the new file alone.
    ASSERT_EQ(unlink(path.c_str()), 0);
    LocalPipeListener successor;
    ASSERT_EQ(successor.Listen("owner"), 0);
    again.Close();
    EXPECT_TRUE(Exists(path));
}

TEST_F(LocalPipeTest, ConnectGivesUpWhenTheQueueStaysFull) {
    LocalPipeListener listener;
    ASSERT_EQ(listener.Listen("busy"), 0);
    // Holding the client ends keeps their connections open while they wait in the queue. Nobody
    // accepts, so at some point a connect has to time out; 400 merely bounds the loop.
    std::vector<LocalPipe> queued;
    int err = 0;
    for (int i = 0; i < 400 && err == 0; ++i) {
        LocalPipe p;
        err = ConnectLocalPipe("busy", 100, &p);
        if (err == 0) queued.push_back(std::move(p));
    }
    EXPECT_EQ(err, ETIMEDOUT);
    EXPECT_GT(queued.size(), 200u);
    // Taking one from the queue makes room again.
    LocalPipe server, late;
    ASSERT_EQ(listener.Accept(&server), 0);
    EXPECT_EQ(ConnectLocalPipe("busy", kWaitMs, &late), 0);
}

TEST_F(LocalPipeTest, StopAcceptingWakesEveryWaiter) {
    LocalPipeListener listener;
    ASSERT_EQ(listener.Listen("stop"), 0);
    // The vector has its full size before the threads start, so the references they hold stay
    // valid and each thread writes its own element.
    std::vector<int> results(4, -1);
    std::vector<std::thread> threads;
    for (auto& r : results) {
        threads.emplace_back([&listener, &r] {
            LocalPipe p;
            r = listener.Accept(&p);
        });
    }
    // Gives the threads time to block in Accept. One that arrives later still gets ECANCELED,
    // because the stop is lasting, as the last check shows.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    listener.StopAccepting();
    for (auto& t : threads) t.join();
    for (int r : results) EXPECT_EQ(r, ECANCELED);
    LocalPipe p;
    EXPECT_EQ(listener.Accept(&p), ECANCELED);
}

TEST_F(LocalPipeTest, PeersOfAnotherUserAreRefused) {
    LocalPipeListener listener;
    ASSERT_EQ(listener.Listen("uid"), 0);
    const uid_t other = geteuid() + 1;

    // The server side: the client is closed without its message being read.
    listener.set_peer_uid(other);
    LocalPipe client, server;
    // The connect succeeds because the listener examines the peer in Accept, not earlier.
    ASSERT_EQ(ConnectLocalPipe("uid", kWaitMs, &client), 0);
    ASSERT_EQ(client.Send("hello", 5, kWaitMs), 0);
    EXPECT_EQ(listener.Accept(&server), EACCES);
    EXPECT_FALSE(server.IsOpen());
    std::string got;
    EXPECT_EQ(client.Receive(&got, 16, kWaitMs), EPIPE);

    // The client side: a server of another user is not talked to.
    listener.set_peer_uid(geteuid());
    LocalPipe refused;
    EXPECT_EQ(ConnectLocalPipe("uid", kWaitMs, &refused, other), EACCES);
    EXPECT_FALSE(refused.IsOpen());
}

// With root rights a real process of another user connects through loosened permissions.
TEST_F(LocalPipeTest, ProcessOfAnotherUserIsClosedWithoutReading) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    LocalPipeListener listener;
    ASSERT_EQ(listener.Listen("foreign"), 0);
    // Passing through a folder needs its execute bit, and connecting needs write permission on the
    // socket. With both granted, the refusal has to come from the user check and not from file
    // permissions.
    for (const std::string& d : {dir_.path(), folder()}) ASSERT_EQ(chmod(d.c_str(), 0711), 0);
    ASSERT_EQ(chmod(listener.path().c_str(), 0666), 0);

    // The client runs in a thread of its own because Accept below blocks until somebody connects.
    std::thread child([&] {
        EXPECT_EQ(corvane_test::ExchangeAsOtherUser(listener.path(), {std::string("\x04\0\0\0", 4)}), 0);
    });
    LocalPipe server;
    // EXPECT rather than ASSERT, so that the join is reached: destroying a thread that was not
    // joined would end the whole program.
    EXPECT_EQ(listener.Accept(&server), EACCES);
    child.join();
}

}  // namespace
