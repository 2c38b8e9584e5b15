#pragma once
// The sync rig: a device (a sync folder with its account database, signed in to the stand-in
// service) that runs the product's root pass (CRootPass: scan, planning, runners queued on the
// device's pool) and waits until the task list drains, another user or device acting
// on the service through the admin interface, and the three-way comparison of a root: the local
// folder, the server's tree and the last synchronised state (the root's snapshot table).
//
// The engine's objects are process-wide: one SyncDevice exists at a time in a process. Each
// device signs in as a user of a domain of its own, so that devices made one after another in
// one process (and one stand-in) never see each other's spaces.
#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/TessaryError.h"
#include "corvane/SyncManager/RootPass.h"
#include "corvane/ThreadPool/ThreadPoolManager.h"
#include "corvane/planning/PlanningServer.h"
#include "corvane/planning/TaskData.h"
#include "src/user_db/db_tables.h"
#include "tests/support/service_fixture.h"
#include "tests/support/temp_dir.h"

namespace corvane_test {

// One item of a flattened tree: a folder, or a file with the SHA-1 of its content.
struct FlatEntry {
    bool folder = false;
    std::string sha1;
    bool operator==(const FlatEntry& o) const { return folder == o.folder && sha1 == o.sha1; }
};
// Items by their path inside the root folder ("docs/a.txt"; no leading "/").
typedef std::map<std::string, FlatEntry> FlatTree;

// The differences of three trees, one line per path that is not the same in all three
// ("docs/a.txt: local=file 3f2a.. server=missing last=file 3f2a.."); empty when they agree.
std::string DiffFlatTrees(const FlatTree& local, const FlatTree& server, const FlatTree& last);
// One tree as lines "path: folder" / "path: file <sha1>", for messages.
std::string DumpFlatTree(const FlatTree& tree);

// A user or device that is not the rig's device, acting through the admin interface with a
// device id of its own. Paths are inside the space ("Team/docs/a.txt" in the shared space,
// "docs/a.txt" in the personal one). Every call throws std::runtime_error when the service
// refuses it.
class AdminActor {
public:
    AdminActor(const StandInService& service, std::string user, std::string domain, std::string device,
               bool shared = false)
        : service_(service), user_(std::move(user)), domain_(std::move(domain)), device_(std::move(device)),
          shared_(shared) {}

    const std::string& user() const { return user_; }
    const std::string& device() const { return device_; }

    // The live item at a path (the admin record), null when there is none.
    Json::Value Lookup(const std::string& path) const;
    std::uint64_t XidOf(const std::string& path) const;  // throws when there is no item
    // Creates a file (folders on the way are made) or a folder.
    std::uint64_t WriteFile(const std::string& path, const std::string& content) const;
    std::uint64_t MakeFolder(const std::string& path) const;
    // New content of an existing file, or the file made when there is none.
    void Edit(const std::string& path, const std::string& content) const;
    void Rename(const std::string& path, const std::string& new_name) const;
    // Moves the item into the folder dst_folder ("" is the space's home folder).
    void Move(const std::string& path, const std::string& dst_folder) const;
    void Delete(const std::string& path) const;
    void Lock(const std::string& path, bool locked) const;
    // Any admin route with this actor's "as", "domain" and "device" added; the reply's data.
    Json::Value Call(const std::string& route, Json::Value body) const;

private:
    const StandInService& service_;
    std::string user_;
    std::string domain_;
    std::string device_;
    bool shared_;
};

// What one round of one root did.
struct RoundReport {
    bool loaded = false;           // the scan pass loaded its trees
    TessaryError error;            // the scan's error when it did not
    std::vector<std::string> tasks;  // the planned tasks ("up add-file /private_box/a.txt")
    int failed = 0;                // runners that ended with a failure code
    std::vector<std::string> failures;  // "<task>: <code>"
    bool saved_opver = false;      // the pass had no task and stored the op version it reached
    bool executed = false;         // runners were built and run
};

class SyncDevice {
public:
    struct Options {
        std::string user;       // empty: a fresh user "dev" of a fresh domain
        std::string domain;     // with user: the domain of an existing user
        std::string password = "rig-pw";
        std::string device_id = "rig-device-1";
        int pool_threads = 4;
        // No pause between the pool's hand-outs and no waits of the runners or of the scan's
        // retries, for rigs that run many rounds; the product's pauses otherwise.
        bool short_pauses = false;
    };

    explicit SyncDevice(StandInService& service, Options options);
    explicit SyncDevice(StandInService& service) : SyncDevice(service, Options()) {}
    ~SyncDevice();
    SyncDevice(const SyncDevice&) = delete;
    SyncDevice& operator=(const SyncDevice&) = delete;

    StandInService& service() { return service_; }
    const std::string& user() const { return user_; }
    const std::string& domain() const { return domain_; }
    std::uint64_t cage_home() const { return cage_home_; }
    std::uint64_t share_home() const { return share_home_; }
    // Another user of the device's domain, made on first use ("other").
    std::string OtherUser();
    // An actor for the device's own user on another device, and one for another user.
    AdminActor SameUserElsewhere(bool shared = false) const;
    AdminActor OtherUserActor(bool shared = false);

    // The sync directory's root folder ("…/澜舟企业云盘/"), the backup folder ("…/backup_files").
    std::string SyncRoot() const;
    std::string BackupFolder() const;

    // The personal-space root, and the shared roots after PrepareRoots.
    sync_path PrivateRoot() const;
    // Brings the shared roots in line with the server (the round's root list); false on failure.
    bool PrepareRoots(std::string* error = nullptr);
    // The root row of a shared root by name; throws when there is none.
    sync_path SharedRoot(const std::string& name) const;
    // The local folder of a root ("…/private_box").
    std::string RootFolder(const sync_path& root) const;
    // The local path of an item inside the personal root ("docs/a.txt").
    std::string Local(const std::string& rel) const { return RootFolder(PrivateRoot()) + "/" + rel; }

    // One round of one root (reason 1, an incremental pass; 0 a full pass).
    RoundReport RunRound(const sync_path& root, int reason = 1);
    RoundReport RunRound() { return RunRound(PrivateRoot()); }
    // The scan and the planning of a round, without running the tasks or storing the op version.
    RoundReport PlanRound(const sync_path& root, int reason = 1);
    // Rounds until one plans no task (at most max_rounds); the number of rounds that planned
    // tasks, or -1 when the last one still did.
    int RunUntilQuiet(const sync_path& root, int max_rounds = 3, std::vector<RoundReport>* reports = nullptr);

    // The three trees of a root.
    FlatTree LocalTree(const sync_path& root) const;
    FlatTree ServerTree(const sync_path& root) const;
    FlatTree LastTree(const sync_path& root) const;
    // DiffFlatTrees of the three trees, leaving out the local paths skip answers true for
    // (default: the paths the change filter's rules ignore).
    std::string CompareThreeWays(const sync_path& root,
                                 const std::function<bool(const std::string& rel)>& skip = nullptr) const;

    // Whether this build has the runner step (the task runners and task list); without it a
    // round plans its tasks and runs none.
    static bool HasRunners();

    // A seam for tests: makes the rig's ignore rule check (the change filter's) answer for
    // every path the scan asks about (full local paths, "/" separators).
    void SetIgnoreCheck(std::function<bool(const std::wstring& path)> check);
    // The runners' pause the device's options ask for (empty: they really wait).
    std::function<void(std::uint32_t ms)> RunnerSleeper() const;
    // A seam for tests: what the planning of later rounds asks the service (null: the service).
    void SetPlanningServer(std::shared_ptr<CPlanningServer> server) { planning_server_ = std::move(server); }

private:
    class PassHost;
    void SignIn();
    // One pass of the product's CRootPass over the root, then the wait until its runners drain.
    RoundReport Round(const sync_path& root, int reason, bool execute);
    void WaitForRunners(const std::vector<SyncTaskRunnerPtr>& runners, RoundReport& report);
    void StartRunners();
    void StopRunners();
    // Hands the process-wide runner context the device's seams: the change filter, the
    // excluded folders and the runners' pause.
    void ApplyRunnerSeams();

    StandInService& service_;
    Options options_;
    TempDir dir_;
    std::string user_;
    std::string domain_;
    std::string other_user_;
    std::uint64_t cage_home_ = 0;
    std::uint64_t share_home_ = 0;
    std::string sync_root_;
    std::shared_ptr<CPlanningServer> planning_server_;
    std::function<bool(const std::wstring& path)> ignore_check_;
    std::unique_ptr<CThreadPoolManager> pool_;
    std::unique_ptr<PassHost> pass_host_;
    RootPassState pass_state_;
    CSyncRootCounter root_counter_;
    TaskStopFlag stop_{0};
};

// Writes a file of the sync folder as a user's program would (missing folders are made), and
// gives it a modification time later than any the file or the folder had: the scan compares
// size and whole seconds, so a write of the same size within the second of the last sync (or
// of an earlier write) would otherwise look unchanged.
void WriteSyncFile(const std::string& path, const std::string& content);

// While it lives, act runs on the runner's thread at each progress report of a file download
// (after its transfer began, before it replaces the local file), with the local path.
class DownloadProgressHook {
public:
    explicit DownloadProgressHook(std::function<void(const std::string& local_path)> act);
    ~DownloadProgressHook();
    DownloadProgressHook(const DownloadProgressHook&) = delete;
    DownloadProgressHook& operator=(const DownloadProgressHook&) = delete;

private:
    class Observer;
    std::unique_ptr<Observer> observer_;
};

// The snapshot-page requests the service recorded since it last forgot its requests.
int CountRequests(const StandInService& service, const std::string& route);

}  // namespace corvane_test
